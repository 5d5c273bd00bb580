#include "MjpegDecoder.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "OS_Log.h"

namespace {
// Bytes libswscale may write past the last pixel of its output.
constexpr size_t kScalerMargin = 256;

// JPEG pictures are full range; the decoder names such formats yuvj*. The
// scaler takes them as their plain counterparts with the range given apart.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange)
{
    *fullRange = true;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: *fullRange = false; return format;
    }
}
} // namespace

MjpegDecoder::~MjpegDecoder()
{
    Close();
}

int MjpegDecoder::Init(int width, int height)
{
    Close();
    if (width <= 0 || height <= 0 || width % 2 != 0 || av_image_check_size(width, height, 0, nullptr) < 0)
        return -1;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        LogError(&g_log, "Camera: no MJPEG decoder \n");
        return -1;
    }
    m_context = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_context || !m_packet || !m_frame) {
        Close();
        return -1;
    }
    m_converted = static_cast<uint8_t*>(av_malloc(size_t(width) * 2 * size_t(height) + kScalerMargin));
    if (!m_converted) {
        Close();
        return -1;
    }
    m_context->thread_count = 1; // one picture in, one picture out
    const int opened = avcodec_open2(m_context, codec, nullptr);
    if (opened < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(opened, text, sizeof text);
        LogError(&g_log, "Camera: cannot open the MJPEG decoder: %s \n", text);
        Close();
        return -1;
    }
    m_width = width;
    m_height = height;
    return 0;
}

int MjpegDecoder::Decode(const uint8_t* data, size_t bytes, uint8_t* yuy2)
{
    if (!m_context || !data || bytes == 0 || bytes > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    // The decoder reads a little past the end of its input; the device's
    // buffer has no such margin, so the picture is copied into one that has.
    av_packet_unref(m_packet);
    if (av_new_packet(m_packet, static_cast<int>(bytes)) < 0)
        return -1;
    memcpy(m_packet->data, data, bytes);

    int ret = avcodec_send_packet(m_context, m_packet);
    if (ret >= 0) {
        av_frame_unref(m_frame);
        ret = avcodec_receive_frame(m_context, m_frame);
    }
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, text, sizeof text);
        LogDebug(&g_log, "Camera: a JPEG picture does not decode: %s \n", text);
        return -1;
    }
    if (m_frame->width != m_width || m_frame->height != m_height) {
        LogDebug(&g_log, "Camera: dropped a %dx%d JPEG picture \n", m_frame->width, m_frame->height);
        return -1;
    }

    const AVPixelFormat decoded = static_cast<AVPixelFormat>(m_frame->format);
    if (!m_scaler || m_scalerFormat != decoded) {
        sws_freeContext(m_scaler);
        bool fullRange = false;
        const AVPixelFormat source = PlainFormat(decoded, &fullRange);
        fullRange = fullRange || m_frame->color_range == AVCOL_RANGE_JPEG;
        // The ranges are set before the context is made: the shortcuts
        // libswscale takes for same-size conversions ignore them otherwise.
        m_scaler = sws_alloc_context();
        m_scalerFormat = decoded;
        if (!m_scaler || av_opt_set_int(m_scaler, "srcw", m_width, 0) < 0
            || av_opt_set_int(m_scaler, "srch", m_height, 0) < 0
            || av_opt_set_int(m_scaler, "src_format", source, 0) < 0
            || av_opt_set_int(m_scaler, "src_range", fullRange ? 1 : 0, 0) < 0
            || av_opt_set_int(m_scaler, "dstw", m_width, 0) < 0
            || av_opt_set_int(m_scaler, "dsth", m_height, 0) < 0
            || av_opt_set_int(m_scaler, "dst_format", AV_PIX_FMT_YUYV422, 0) < 0
            || av_opt_set_int(m_scaler, "dst_range", 0, 0) < 0
            || av_opt_set_int(m_scaler, "sws_flags", SWS_BILINEAR, 0) < 0
            || sws_init_context(m_scaler, nullptr, nullptr) < 0) {
            sws_freeContext(m_scaler);
            m_scaler = nullptr;
            LogError(&g_log, "Camera: cannot convert decoded pictures of format %d \n", m_frame->format);
            return -1;
        }
    }
    // libswscale may write a little past the last pixel (a 4:4:0 picture of
    // odd height does): the picture is made in a buffer with room for that
    // and then copied out.
    uint8_t* planes[4] = { m_converted, nullptr, nullptr, nullptr };
    int pitches[4] = { m_width * 2, 0, 0, 0 };
    const int rows = sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, m_height, planes, pitches);
    if (rows != m_height)
        return -1;
    memcpy(yuy2, m_converted, size_t(m_width) * 2 * size_t(m_height));
    return 0;
}

void MjpegDecoder::Close()
{
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    m_scalerFormat = -1;
    av_freep(&m_converted);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
    m_width = 0;
    m_height = 0;
}
