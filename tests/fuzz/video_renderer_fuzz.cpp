// Camera pictures of random size and format into the preview renderer: the
// renderer is bound to a widget (on the offscreen platform) and given one
// picture, which is copied into its surface and scaled to the widget's size.
//
// Input: i16 width, i16 height, u8 format (0 YV12, 1 YUY2, 2 RGB, else the
// u32 that follows), u8 bits per pixel, u8 area width, u8 area height, then
// the picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QWidget>

#include "FuzzInput.h"
#include "VideoRenderer.h"

namespace {
QApplication* g_app;
QWidget* g_area;

void Fail(const char* what)
{
    fprintf(stderr, "video_renderer_fuzz: %s\n", what);
    abort();
}

// The rows of one plane in the picture and in the surface are the same.
void CheckPlane(const unsigned char* picture, int rowBytes, const unsigned char* surface, int pitch, int rows)
{
    for (int r = 0; r < rows; ++r)
        if (memcmp(picture + int64_t(r) * rowBytes, surface + int64_t(r) * pitch, size_t(rowBytes)) != 0)
            Fail("the surface does not hold the picture");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_app = new QApplication(*argc, *argv);
    g_area = new QWidget;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const int width = in.I16();
    const int height = in.I16();
    const uint8_t formatCode = in.U8();
    const uint32_t format = formatCode == 0 ? VideoRenderer::kFourccYV12
        : formatCode == 1                  ? VideoRenderer::kFourccYUY2
        : formatCode == 2                  ? 0
                                           : in.U32();
    const int bits = in.U8();
    const int areaWidth = in.U8();
    const int areaHeight = in.U8();
    // Sizes that would only cost time and memory are left out.
    if (int64_t(width) * height > (1 << 21))
        return 0;
    // A picture of exactly the bytes given: reading past it is caught.
    const size_t bytes = std::min(in.RestSize(), size_t(1) << 24);
    std::unique_ptr<unsigned char[]> picture(new unsigned char[bytes ? bytes : 1]);
    memcpy(picture.get(), in.Rest(), bytes);

    g_area->resize(areaWidth, areaHeight);
    VideoRenderer renderer;
    if (renderer.Init(g_area, width, height, bits, format) < 0)
        return 0;
    const bool drawable = format == VideoRenderer::kFourccYV12 || format == VideoRenderer::kFourccYUY2;
    if (drawable && (width <= 0 || height <= 0))
        Fail("a picture without pixels was taken");
    const int result = renderer.Draw(picture.get(), int(bytes));
    if (drawable && result == 0) {
        int pitch = 0;
        const unsigned char* surface = renderer.Surface(&pitch);
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        if (format == VideoRenderer::kFourccYUY2) {
            CheckPlane(picture.get(), chromaWidth * 4, surface, pitch, height);
        } else {
            CheckPlane(picture.get(), width, surface, pitch, height);
            const unsigned char* v = picture.get() + int64_t(width) * height;
            const unsigned char* surfaceV = surface + int64_t(pitch) * height;
            CheckPlane(v, chromaWidth, surfaceV, pitch / 2, chromaHeight);
            CheckPlane(v + int64_t(chromaWidth) * chromaHeight, chromaWidth,
                       surfaceV + int64_t(pitch / 2) * chromaHeight, pitch / 2, chromaHeight);
        }
    } else if (drawable && int64_t(bytes) >= renderer.PictureBytes() && areaWidth > 0 && areaHeight > 0) {
        Fail("a whole picture was not drawn");
    }
    // The picture goes to the widget on its thread.
    QCoreApplication::processEvents();
    renderer.Release();
    QCoreApplication::processEvents();
    return 0;
}
