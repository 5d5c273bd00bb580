#pragma once

// Where a flashing and beeping clip's sound lies against its picture in a
// recording, from the decoded streams: `pictures` one brightness byte a
// picture at 25 a second from 0, `sound` mono 16-bit samples at 44100 Hz from
// 0. Each beep (a loud sample after half a second of quiet) is paired with
// the nearest flash (a picture turning bright) within half a second; the
// offsets (beep minus flash, in seconds) come back sorted, empty when there
// were fewer than 4 flashes or beeps.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<double> FlashBeepOffsets(const std::string& pictures, const std::string& sound)
{
    std::vector<double> flashes;
    for (size_t i = 1; i < pictures.size(); ++i)
        if (static_cast<unsigned char>(pictures[i]) > 128 && static_cast<unsigned char>(pictures[i - 1]) <= 128)
            flashes.push_back(static_cast<double>(i) / 25.0);
    std::vector<double> beeps;
    const int16_t* samples = reinterpret_cast<const int16_t*>(sound.data());
    const size_t count = sound.size() / 2;
    size_t quietSince = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::abs(samples[i]) > 4000) {
            if (i - quietSince > 44100 / 2)
                beeps.push_back(static_cast<double>(i) / 44100.0);
            quietSince = i;
        }
    }
    std::vector<double> offsets;
    if (flashes.size() < 4 || beeps.size() < 4)
        return offsets;
    for (double beep : beeps) {
        double nearest = 1e9;
        for (double flash : flashes)
            if (std::fabs(beep - flash) < std::fabs(nearest))
                nearest = beep - flash;
        if (std::fabs(nearest) < 0.5)
            offsets.push_back(nearest);
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}
