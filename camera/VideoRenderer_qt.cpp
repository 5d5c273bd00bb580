#include "VideoRenderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QSize>
#include <QWidget>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OS_Log.h"
#include "OS_Mutex.h"

namespace {

// What the preview thread and the window thread share. The preview thread
// leaves its newest picture in `latest` and asks the window thread, with at
// most one queued call at a time, to take it; the window thread paints `shown`.
struct PresentSlot {
    OS_Mutex lock;
    QImage latest;      // under the lock
    bool pending = false; // under the lock: a call to take `latest` is queued
    QSize target;       // under the lock: the picture area in physical pixels
    qreal pixelRatio = 1.0; // under the lock
    QImage shown;       // window thread only
    bool released = false; // window thread only
};

// Paints the shown picture over the whole picture area and follows its size.
// Lives on the window thread, as the widget does.
class PictureAreaFilter : public QObject {
public:
    explicit PictureAreaFilter(std::shared_ptr<PresentSlot> slot) : m_slot(std::move(slot)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        QWidget* area = qobject_cast<QWidget*>(watched);
        if (!area)
            return false;
        if (event->type() == QEvent::Resize) {
            NoteSize(area);
        } else if (event->type() == QEvent::Paint && !m_slot->shown.isNull()) {
            QPainter painter(area);
            painter.drawImage(QRectF(area->rect()), m_slot->shown, QRectF(m_slot->shown.rect()));
            return true;
        }
        return false;
    }

    void NoteSize(QWidget* area)
    {
        const qreal ratio = area->devicePixelRatioF();
        const QSize physical(qRound(area->width() * ratio), qRound(area->height() * ratio));
        OS_MutexLock guard(m_slot->lock);
        m_slot->target = physical;
        m_slot->pixelRatio = ratio;
    }

private:
    std::shared_ptr<PresentSlot> m_slot;
};

// Rounds a row up and adds room, so that rows never lie back to back, as on a
// graphics card's surface: the drawing must honour the pitch.
int SurfacePitch(int rowBytes)
{
    return (rowBytes / 64 + 1) * 64;
}

// Bytes libswscale may write past the last pixel of its output, or read past
// the last pixel of its input.
constexpr int64_t kScalerMargin = 256;

} // namespace

struct VideoRenderer::Cell {
    std::unique_ptr<uint8_t[]> surface;
    int pitch = 0;
    int surfaceBytes = 0;
    SwsContext* scaler = nullptr;
    QSize scalerSize;
    QPointer<QWidget> window;
    std::shared_ptr<PresentSlot> slot;
    std::unique_ptr<PictureAreaFilter> filter;
};

VideoRenderer::VideoRenderer() = default;

VideoRenderer::~VideoRenderer()
{
    Release();
}

int VideoRenderer::Init(QWidget* window, int width, int height, int bitsPerPixel, uint32_t format)
{
    Release();
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    m_format = format;
    m_pictureBytes = 0;
    if (!window) {
        LogError(&g_log, "VideoRenderer: no window to draw into\n");
        return -1;
    }
    if (format != 0 && format != kFourccYV12 && format != kFourccYUY2) {
        LogError(&g_log, "VideoRenderer: picture format 0x%08x cannot be drawn\n", format);
        return -1;
    }
    if (width <= 0 || height <= 0 || av_image_check_size(unsigned(width), unsigned(height), 0, nullptr) < 0) {
        LogError(&g_log, "VideoRenderer: bad picture size %dx%d\n", width, height);
        return -1;
    }

    auto cell = std::unique_ptr<Cell>(new (std::nothrow) Cell);
    auto slot = std::make_shared<PresentSlot>();
    if (!cell || slot->lock.Create() < 0)
        return -1;
    cell->window = window;
    cell->slot = slot;

    if (format != 0) {
        // Chroma planes and pixel pairs round up, so that odd sizes lose no column or row.
        const int64_t chromaWidth = (int64_t(width) + 1) / 2;
        const int64_t chromaHeight = (int64_t(height) + 1) / 2;
        int64_t pictureBytes, rowBytes, surfaceBytes;
        if (format == kFourccYUY2) {
            rowBytes = chromaWidth * 4;
            pictureBytes = rowBytes * height;
            cell->pitch = SurfacePitch(int(rowBytes));
            surfaceBytes = int64_t(cell->pitch) * height;
        } else {
            rowBytes = width;
            pictureBytes = int64_t(width) * height + 2 * chromaWidth * chromaHeight;
            cell->pitch = SurfacePitch(int(rowBytes));
            surfaceBytes = int64_t(cell->pitch) * height + 2 * int64_t(cell->pitch / 2) * chromaHeight;
        }
        if (surfaceBytes > INT32_MAX) {
            LogError(&g_log, "VideoRenderer: bad picture size %dx%d\n", width, height);
            return -1;
        }
        // The scaler reads a little past the end of a row, the last one too.
        cell->surface.reset(new (std::nothrow) uint8_t[size_t(surfaceBytes + kScalerMargin)]);
        if (!cell->surface) {
            LogError(&g_log, "VideoRenderer: no memory for a %dx%d surface\n", width, height);
            return -1;
        }
        cell->surfaceBytes = int(surfaceBytes);
        // Start black.
        uint8_t* s = cell->surface.get();
        if (format == kFourccYUY2) {
            for (int64_t i = 0; i + 1 < surfaceBytes; i += 2) {
                s[i] = 16;
                s[i + 1] = 128;
            }
        } else {
            const int64_t lumaBytes = int64_t(cell->pitch) * height;
            memset(s, 16, size_t(lumaBytes));
            memset(s + lumaBytes, 128, size_t(surfaceBytes - lumaBytes));
        }
        memset(s + surfaceBytes, 0, size_t(kScalerMargin));
        m_pictureBytes = int32_t(pictureBytes);
    }

    cell->filter = std::make_unique<PictureAreaFilter>(slot);
    cell->filter->NoteSize(window);
    window->installEventFilter(cell->filter.get());
    m_cell = cell.release();
    return 0;
}

int VideoRenderer::Draw(const unsigned char* picture, int size)
{
    Cell* cell = m_cell;
    if (!cell)
        return -1;
    if (m_format == 0)
        return 0;
    if (m_format != kFourccYV12 && m_format != kFourccYUY2) {
        printf("bad picture format to draw!\n");
        return -1;
    }
    if (!picture || size < m_pictureBytes) {
        LogDebug(&g_log, "VideoRenderer: skip a picture of %d bytes, %d expected\n", size, m_pictureBytes);
        return -1;
    }

    // Fill the surface.
    uint8_t* surface = cell->surface.get();
    const int pitch = cell->pitch;
    const int chromaWidth = (m_width + 1) / 2;
    const int chromaHeight = (m_height + 1) / 2;
    uint8_t* planes[4] = {surface, nullptr, nullptr, nullptr};
    int strides[4] = {pitch, 0, 0, 0};
    AVPixelFormat sourceFormat;
    if (m_format == kFourccYUY2) {
        const int rowBytes = chromaWidth * 4;
        for (int r = 0; r < m_height; r++)
            memcpy(surface + int64_t(r) * pitch, picture + int64_t(r) * rowBytes, size_t(rowBytes));
        sourceFormat = AV_PIX_FMT_YUYV422;
    } else {
        // Both the picture and the surface hold the planes in the order Y, V, U.
        for (int r = 0; r < m_height; r++)
            memcpy(surface + int64_t(r) * pitch, picture + int64_t(r) * m_width, size_t(m_width));
        const int chromaPitch = pitch / 2;
        const unsigned char* sourceV = picture + int64_t(m_width) * m_height;
        const unsigned char* sourceU = sourceV + int64_t(chromaWidth) * chromaHeight;
        uint8_t* surfaceV = surface + int64_t(pitch) * m_height;
        uint8_t* surfaceU = surfaceV + int64_t(chromaPitch) * chromaHeight;
        for (int r = 0; r < chromaHeight; r++) {
            memcpy(surfaceV + int64_t(r) * chromaPitch, sourceV + int64_t(r) * chromaWidth, size_t(chromaWidth));
            memcpy(surfaceU + int64_t(r) * chromaPitch, sourceU + int64_t(r) * chromaWidth, size_t(chromaWidth));
        }
        planes[1] = surfaceU;
        planes[2] = surfaceV;
        strides[1] = strides[2] = chromaPitch;
        sourceFormat = AV_PIX_FMT_YUV420P;
    }

    // Present: scale to the picture area and hand the result to the window thread.
    PresentSlot* slot = cell->slot.get();
    QSize target;
    qreal ratio = 1;
    {
        OS_MutexLock guard(slot->lock);
        target = slot->target;
        ratio = slot->pixelRatio;
    }
    if (target.isEmpty())
        return 0;
    if (!cell->scaler || cell->scalerSize != target) {
        sws_freeContext(cell->scaler);
        cell->scaler = sws_getContext(m_width, m_height, sourceFormat, target.width(), target.height(),
                                      AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        cell->scalerSize = target;
        if (!cell->scaler) {
            LogError(&g_log, "VideoRenderer: cannot scale %dx%d to %dx%d\n", m_width, m_height, target.width(),
                     target.height());
            return -1;
        }
    }
    // A fresh image each time: the window thread may still paint the previous
    // one. libswscale's vector code writes whole blocks of pixels, up to some
    // tens of bytes past the last one, so the image's memory is our own with
    // a spare row and a margin behind it.
    const int64_t bytesPerLine = int64_t(target.width()) * 4;
    const int64_t imageBytes = bytesPerLine * (int64_t(target.height()) + 1) + kScalerMargin;
    if (bytesPerLine > INT32_MAX || imageBytes > INT32_MAX)
        return -1;
    uchar* pixels = static_cast<uchar*>(malloc(size_t(imageBytes)));
    if (!pixels)
        return -1;
    QImage image(pixels, target.width(), target.height(), qsizetype(bytesPerLine), QImage::Format_RGB32, free, pixels);
    if (image.isNull()) {
        free(pixels);
        return -1;
    }
    uint8_t* destination[4] = {image.bits(), nullptr, nullptr, nullptr};
    int destinationStrides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    sws_scale(cell->scaler, planes, strides, 0, m_height, destination, destinationStrides);
    image.setDevicePixelRatio(ratio);

    bool post = false;
    {
        OS_MutexLock guard(slot->lock);
        slot->latest = std::move(image);
        post = !slot->pending;
        slot->pending = true;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (post && app) {
        // Holds only a guarded pointer and the shared slot: the widget may be
        // gone and the renderer released by the time it runs.
        QPointer<QWidget> window = cell->window;
        std::shared_ptr<PresentSlot> shared = cell->slot;
        QMetaObject::invokeMethod(
            app,
            [window, shared] {
                QImage newest;
                {
                    OS_MutexLock guard(shared->lock);
                    newest = std::move(shared->latest);
                    shared->latest = QImage();
                    shared->pending = false;
                }
                if (shared->released || !window || newest.isNull())
                    return;
                shared->shown = std::move(newest);
                window->update();
            },
            Qt::QueuedConnection);
    }
    return 0;
}

void VideoRenderer::Release()
{
    Cell* cell = m_cell;
    m_cell = nullptr;
    m_pictureBytes = 0;
    if (!cell)
        return;
    cell->slot->released = true;
    cell->slot->shown = QImage();
    if (cell->window) {
        cell->window->removeEventFilter(cell->filter.get());
        cell->window->update();
    }
    sws_freeContext(cell->scaler);
    delete cell;
}

const unsigned char* VideoRenderer::Surface(int* pitch) const
{
    if (pitch)
        *pitch = m_cell ? m_cell->pitch : 0;
    return m_cell ? m_cell->surface.get() : nullptr;
}
