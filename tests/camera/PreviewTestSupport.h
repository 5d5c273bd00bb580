#pragma once

// Shared by the preview tests: the application object on the test X server,
// pictures in the camera formats, and colour checks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>

#include "VideoRenderer.h"

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "camera_preview_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until `check` holds or `timeoutMs` has passed.
template <class Check>
bool PumpUntil(int timeoutMs, Check check)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Yuv {
    uint8_t y, u, v;
};

// Video-range BT.601, as cameras send it.
inline QColor ToRgb(Yuv c)
{
    auto clamp = [](double x) { return std::clamp(int(x + 0.5), 0, 255); };
    const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
    return QColor(clamp(y + 1.596 * v), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 2.018 * u));
}

inline bool Near(QColor a, QColor b, int tolerance = 8)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Red, green, blue and yellow: any exchange of U and V turns each into another colour.
inline const Yuv kQuadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};

// The quadrant (0 top left, 1 top right, 2 bottom left, 3 bottom right) of a pixel.
inline int QuadrantOf(int x, int y, int width, int height)
{
    return (y * 2 >= height ? 2 : 0) + (x * 2 >= width ? 1 : 0);
}

// A picture of four coloured quadrants in the camera's layout: YUY2 rows of
// whole pixel pairs; YV12 planes Y, V, U with chroma sizes rounded up.
inline std::vector<uint8_t> QuadrantPicture(uint32_t format, int width, int height)
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> p;
    if (format == VideoRenderer::kFourccYUY2) {
        p.resize(size_t(cw) * 4 * height);
        for (int y = 0; y < height; y++)
            for (int pair = 0; pair < cw; pair++) {
                uint8_t* d = &p[(size_t(y) * cw + pair) * 4];
                const Yuv a = kQuadrants[QuadrantOf(pair * 2, y, width, height)];
                const Yuv b = kQuadrants[QuadrantOf(std::min(pair * 2 + 1, width - 1), y, width, height)];
                d[0] = a.y;
                d[1] = a.u;
                d[2] = b.y;
                d[3] = a.v;
            }
    } else {
        p.resize(size_t(width) * height + 2 * size_t(cw) * ch);
        uint8_t* v = p.data() + size_t(width) * height;
        uint8_t* u = v + size_t(cw) * ch;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                p[size_t(y) * width + x] = kQuadrants[QuadrantOf(x, y, width, height)].y;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                const Yuv c = kQuadrants[QuadrantOf(x * 2, y * 2, width, height)];
                v[size_t(y) * cw + x] = c.v;
                u[size_t(y) * cw + x] = c.u;
            }
    }
    return p;
}

// Checks the four quadrant centres of `image` (the picture scaled to it);
// an empty string when all four show their colours.
inline std::string QuadrantErrors(const QImage& image, int left = 0, int top = 0, int width = -1,
                                  int height = -1)
{
    if (width < 0)
        width = image.width();
    if (height < 0)
        height = image.height();
    std::string errors;
    for (int q = 0; q < 4; q++) {
        const int x = left + width / 4 + (q & 1) * width / 2;
        const int y = top + height / 4 + (q >> 1) * height / 2;
        const QColor got = image.pixelColor(x, y), want = ToRgb(kQuadrants[q]);
        if (!Near(got, want))
            errors += "quadrant " + std::to_string(q) + " at " + std::to_string(x) + "," + std::to_string(y)
                + ": got " + got.name().toStdString() + ", want " + want.name().toStdString() + "\n";
    }
    return errors;
}
