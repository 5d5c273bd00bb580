#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const char* name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Collects every line of the program log while it lives. A hook may hold up the
// thread that logs a given line until Release() is called.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::string> Lines();
    // Lines holding `needle`, in order.
    std::vector<std::string> Matching(const char* needle);
    // The next thread that logs a line holding `needle` waits in the log call
    // until Release(); WaitHeld() returns once a thread is waiting there.
    void HoldOn(const char* needle);
    bool WaitHeld(int timeout_ms);
    void Release();

private:
    static int Callback(int level, const char* text);
};

// Waits until `done` holds, polling every 10 ms; false after timeout_ms.
bool WaitFor(const std::function<bool()>& done, int timeout_ms);

// Packet stamps of the "save a ... packet" debug lines.
std::vector<int64_t> LoggedVideoPts(LogCapture& log);
std::vector<int64_t> LoggedAudioPts(LogCapture& log);

// A picture of width x height whose top half is `top` and bottom half `bottom`,
// colours given as R, G, B, in the layout of the given pixel format name:
// "bgra", "bgr24" or "yuyv".
std::vector<uint8_t> TwoColourPicture(const char* layout, int width, int height, const uint8_t top[3],
                                      const uint8_t bottom[3]);
// One chunk of interleaved stereo 16-bit samples of a 440 Hz tone.
std::vector<uint8_t> ToneChunk(int frames, int64_t first_sample);
