#pragma once

// Reading back the recordings of the Wayland tests with ffprobe and ffmpeg:
// stream figures, pictures counted and decoded, pixels compared with the
// test scene's colours.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SceneColours.h"
#include "TestProcess.h"

namespace {

inline std::string Probe(const std::filesystem::path& file, const char* entries)
{
    return RunCommand({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", file.string()});
}

inline double Number(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atof(text.c_str() + at + key.size() + 1);
}

inline int CountFrames(const std::filesystem::path& file)
{
    return int(Number(RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                  "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1", file.string()},
                                 nullptr, 120000),
                      "nb_read_frames"));
}

// The decoded picture at `seconds` as packed RGB rows.
inline std::string PictureAt(const std::filesystem::path& file, double seconds)
{
    return RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v",
                       "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                      nullptr, 60000);
}

// Whether pixel (x, y) of RGB rows `width` wide is `c`, give or take what
// the encoder changes.
inline bool Near(const std::string& rgb, int width, int x, int y, scene::Rgb c)
{
    const size_t at = (size_t(y) * width + x) * 3;
    if (at + 2 >= rgb.size())
        return false;
    const auto ch = [&](size_t i) { return int(static_cast<unsigned char>(rgb[at + i])); };
    return std::abs(ch(0) - c.r) <= 24 && std::abs(ch(1) - c.g) <= 24 && std::abs(ch(2) - c.b) <= 24;
}

inline std::string Describe(const std::string& rgb, int width, int x, int y)
{
    const size_t at = (size_t(y) * width + x) * 3;
    if (at + 2 >= rgb.size())
        return "nothing";
    char text[64];
    snprintf(text, sizeof text, "rgb(%d,%d,%d)", int(static_cast<unsigned char>(rgb[at])),
             int(static_cast<unsigned char>(rgb[at + 1])), int(static_cast<unsigned char>(rgb[at + 2])));
    return text;
}

// The size of the file's pictures as "W,H".
inline std::string PictureSize(const std::filesystem::path& file)
{
    return RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                       "-of", "csv=p=0", file.string()});
}

} // namespace
