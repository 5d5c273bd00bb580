// Cost of presenting camera pictures: one 1280x720 YUY2 picture copied into
// the renderer's surface and scaled (bilinear) into an image of the picture
// area's size. The script prints it beside ffmpeg scaling the same frames.
//
//   preview_bench FRAMES_FILE [--frames N] [--size WxH]...
//
// Writes the N frames it draws to FRAMES_FILE (raw yuyv422) for the reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>

#include "VideoRenderer.h"

namespace {
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A moving colour ramp, so that every frame differs.
std::vector<uint8_t> Frame(int index)
{
    std::vector<uint8_t> p(size_t(kWidth) * kHeight * 2);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x += 2) {
            uint8_t* d = &p[(size_t(y) * kWidth + x) * 2];
            d[0] = uint8_t(16 + (x + index * 4) % 220);
            d[1] = uint8_t(16 + (y + index) % 224);
            d[2] = uint8_t(16 + (x + 1 + index * 4) % 220);
            d[3] = uint8_t(240 - (x / 2 + y) % 224);
        }
    return p;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: preview_bench FRAMES_FILE [--frames N] [--size WxH]...\n");
        return 2;
    }
    const char* framesFile = argv[1];
    int frames = 200;
    std::vector<std::pair<int, int>> sizes;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--frames"))
            frames = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--size")) {
            int w = 0, h = 0;
            if (sscanf(argv[i + 1], "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
                sizes.push_back({w, h});
        }
    }
    if (sizes.empty())
        sizes = {{1280, 720}, {640, 360}};

    std::vector<std::vector<uint8_t>> pictures;
    FILE* out = fopen(framesFile, "wb");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", framesFile);
        return 1;
    }
    for (int i = 0; i < frames; i++) {
        pictures.push_back(Frame(i));
        fwrite(pictures.back().data(), 1, pictures.back().size(), out);
    }
    fclose(out);

    QApplication app(argc, argv);
    for (auto [w, h] : sizes) {
        QWidget area;
        area.resize(w, h);
        VideoRenderer renderer;
        if (renderer.Init(&area, kWidth, kHeight, 16, VideoRenderer::kFourccYUY2) < 0)
            return 1;
        renderer.Draw(pictures[0].data(), int(pictures[0].size())); // warm up
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& p : pictures)
            renderer.Draw(p.data(), int(p.size()));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        QCoreApplication::processEvents();
        printf("%dx%d %.3f\n", w, h, ms / frames);
    }
    return 0;
}
