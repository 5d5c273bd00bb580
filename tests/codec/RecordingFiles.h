#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Recordings as the writer leaves them, finished or cut off, and what
// libavformat reads from a file, for the tests of their repair.

constexpr int kRecordingFps = 25;

// A picture of random pixels (BGRX), the same for the same index.
std::vector<uint8_t> NoisePicture(int width, int height, int index);

std::string Bytes(const std::string& path);
void Put(const std::string& path, const std::string& bytes);

// Writes `pictures` pictures (noise, 160 x 120) with their sound, as a
// recording does, and calls `during(i)` after picture i (-1: after the
// header) while the file is still open: what is on disk then is what a
// program killed at that moment leaves.
void Record(const std::string& path, int pictures, const std::function<void(int)>& during);
// Leaves at `path` what a program killed after picture `at` of `pictures`
// leaves, and returns it.
std::string KilledRecording(const std::string& path, int pictures, int at);

// A packet as libavformat reads it: its stream, time stamp, key flag, size
// and a hash of its bytes.
struct PacketDigest {
    int stream = 0;
    int64_t dts = 0;
    bool key = false;
    int size = 0;
    uint64_t hash = 0;
    bool operator==(const PacketDigest&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PacketDigest& p);

// The whole packets of `path` (one cut off by the end of the file is left
// out), stream by stream, each in the order read. Empty when it cannot be opened.
std::vector<PacketDigest> WholePackets(const std::string& path);
