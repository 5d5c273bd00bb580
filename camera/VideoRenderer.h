#pragma once

#include <cstdint>

#include "MediaFormat.h"

class QWidget;

// Draws camera pictures into one widget. The picture is first copied into an
// off-screen surface of its own size and format, then presented: scaled to
// the widget's picture area and shown there.
//
// Init and Release run on the window thread; Draw runs on the preview thread
// only, and never touches the widget itself.
class VideoRenderer {
public:
    static constexpr uint32_t kFourccYV12 = MediaFormat::kFourccYV12;
    static constexpr uint32_t kFourccYUY2 = MediaFormat::kFourccYUY2;

    VideoRenderer();
    virtual ~VideoRenderer();
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // Binds the renderer to `window` for pictures of the given description.
    // format: kFourccYV12, kFourccYUY2, or 0 for uncompressed RGB (accepted,
    // but such pictures are not drawn). -1 for a missing window, a size that
    // is not positive or too large, or any other format.
    int Init(QWidget* window, int width, int height, int bitsPerPixel, uint32_t format);
    // Draws one picture of `size` bytes laid out as the description says
    // (YV12: the Y plane, then V, then U, chroma planes of half the width and
    // height rounded up; YUY2: rows of 2 × width bytes rounded up to whole
    // pixel pairs). 0 when drawn, or for RGB when nothing is drawn; -1 when the
    // renderer is not set up, the picture is shorter than one picture (nothing
    // is read then) or the format cannot be drawn.
    virtual int Draw(const unsigned char* picture, int size);
    // Lets the window go and frees the surface; safe to call more than once.
    void Release();

    // Bytes one picture of the description occupies; 0 before Init.
    int PictureBytes() const { return m_pictureBytes; }
    // The surface and the distance between its rows in bytes (chroma rows of
    // YV12 lie pitch / 2 apart); null before Init and for RGB.
    const unsigned char* Surface(int* pitch) const;

private:
    struct Cell;
    Cell* m_cell = nullptr; // the surface, the scaler and the link to the window
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_bitsPerPixel = 0;
    uint32_t m_format = 0;
    int32_t m_pictureBytes = 0;
};
