#include "CodecTestSupport.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "OS_Log.h"

TempDir::TempDir()
{
    char tmpl[] = "/tmp/quorvix-codec-XXXXXX";
    const char* made = mkdtemp(tmpl);
    m_path = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (m_path != "/tmp")
        std::filesystem::remove_all(m_path, ec);
}

namespace {
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<std::string> g_lines;
std::string g_holdNeedle;
bool g_held = false;
bool g_released = true;
} // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_holdNeedle.clear();
    g_held = false;
    g_released = true;
    g_log.Open(nullptr, "a");
    g_log.SetEcho(false);
    g_log.SetCallback(&LogCapture::Callback);
}

LogCapture::~LogCapture()
{
    Release();
    g_log.SetCallback(nullptr);
    g_log.SetLevel(LOG_FATAL);
}

int LogCapture::Callback(int, const char* text)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_lines.push_back(text);
    if (!g_holdNeedle.empty() && strstr(text, g_holdNeedle.c_str())) {
        g_holdNeedle.clear();
        g_held = true;
        g_released = false;
        g_cond.notify_all();
        g_cond.wait(lock, [] { return g_released; });
    }
    return 0;
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<std::string> LogCapture::Matching(const char* needle)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines())
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

void LogCapture::HoldOn(const char* needle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holdNeedle = needle;
    g_held = false;
}

bool LogCapture::WaitHeld(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_held; });
}

void LogCapture::Release()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holdNeedle.clear();
    g_released = true;
    g_cond.notify_all();
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::vector<int64_t> LoggedVideoPts(LogCapture& log)
{
    std::vector<int64_t> out;
    for (const std::string& line : log.Matching("save a video packet")) {
        int ret = 0, bytes = 0, pts = 0;
        if (sscanf(line.c_str(), "save a video packet(ret=%d): %d bytes, pts=%d", &ret, &bytes, &pts) == 3)
            out.push_back(pts);
    }
    return out;
}

std::vector<int64_t> LoggedAudioPts(LogCapture& log)
{
    std::vector<int64_t> out;
    for (const std::string& line : log.Matching("save a audio packet")) {
        int ret = 0, bytes = 0, frame = 0, pts = 0, delta = 0;
        if (sscanf(line.c_str(), "save a audio packet(ret=%d): %d bytes, frame pts:%d, packet pts=%d, delta:%d",
                   &ret, &bytes, &frame, &pts, &delta)
            == 5)
            out.push_back(pts);
    }
    return out;
}

namespace {
void ToYuv(const uint8_t rgb[3], uint8_t yuv[3])
{
    double r = rgb[0], g = rgb[1], b = rgb[2];
    yuv[0] = static_cast<uint8_t>(std::lround(16 + 0.257 * r + 0.504 * g + 0.098 * b));
    yuv[1] = static_cast<uint8_t>(std::lround(128 - 0.148 * r - 0.291 * g + 0.439 * b));
    yuv[2] = static_cast<uint8_t>(std::lround(128 + 0.439 * r - 0.368 * g - 0.071 * b));
}
} // namespace

std::vector<uint8_t> TwoColourPicture(const char* layout, int width, int height, const uint8_t top[3],
                                      const uint8_t bottom[3])
{
    std::vector<uint8_t> out;
    const bool yuyv = strcmp(layout, "yuyv") == 0;
    const int bpp = strcmp(layout, "bgra") == 0 ? 4 : (yuyv ? 2 : 3);
    out.resize(static_cast<size_t>(width) * height * bpp);
    for (int y = 0; y < height; ++y) {
        const uint8_t* c = y < height / 2 ? top : bottom;
        uint8_t* row = out.data() + static_cast<size_t>(y) * width * bpp;
        if (yuyv) {
            uint8_t yuv[3];
            ToYuv(c, yuv);
            for (int x = 0; x < width; x += 2) {
                row[x * 2 + 0] = yuv[0];
                row[x * 2 + 1] = yuv[1];
                row[x * 2 + 2] = yuv[0];
                row[x * 2 + 3] = yuv[2];
            }
            continue;
        }
        for (int x = 0; x < width; ++x) {
            row[x * bpp + 0] = c[2];
            row[x * bpp + 1] = c[1];
            row[x * bpp + 2] = c[0];
            if (bpp == 4)
                row[x * bpp + 3] = 0x5a; // ignored
        }
    }
    return out;
}

std::vector<uint8_t> ToneChunk(int frames, int64_t first_sample)
{
    std::vector<uint8_t> out(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        double t = static_cast<double>(first_sample + i) / 44100.0;
        int16_t v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * t)));
        memcpy(&out[i * 4], &v, 2);
        memcpy(&out[i * 4 + 2], &v, 2);
    }
    return out;
}
