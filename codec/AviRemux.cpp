/*
 * Runs a damaged or mended AVI through libavformat, either reading it to its end as a test or
 * copying its picture and sound packets, without recoding, into a fresh AVI. Both entry points
 * open the input the same way and hold everything they allocate in one Remux, so an early return
 * needs no cleanup. libavformat opens no file itself: its reads, writes and seeks come back
 * through callbacks that work on RepairFile at offsets kept in Source and Sink. One cancel flag is
 * polled in the read callback, in libavformat's interrupt callback and between packets.
 */
#include "AviRemux.h"

#include <algorithm>
#include <cerrno>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "RepairFile.h"

namespace {

// The buffer between libavformat and a file.
constexpr int kIoBuffer = 64 * 1024;

bool Cancelled(const std::atomic<bool>* cancel)
{
    // A null `cancel` means the work cannot be cancelled. Relaxed order is enough, as no other
    // data is read on the strength of the flag.
    return cancel && cancel->load(std::memory_order_relaxed);
}

std::string ErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The original as libavformat reads it: up to the end of its last whole
// chunk, through the descriptor the repair holds, ended by `cancel`.
struct Source {
    RepairFile* file;
    // Stands in for the file size in reads and seeks, so the demuxer never learns of bytes beyond
    // it.
    int64_t end;
    int64_t pos = 0;
    const std::atomic<bool>* cancel;
};

int ReadSource(void* opaque, uint8_t* buffer, int size)
{
    Source* s = static_cast<Source*>(opaque);
    // AVERROR_EXIT travels up through libavformat and lets the callers tell cancelling from
    // failure.
    if (Cancelled(s->cancel))
        return AVERROR_EXIT;
    if (s->pos >= s->end)
        return AVERROR_EOF;
    // Clamped at `end`: with `end` 1000 and `pos` 990, a request for 65536 bytes reads 10.
    const int64_t got = s->file->ReadAt(s->pos, buffer, static_cast<size_t>(std::min<int64_t>(size, s->end - s->pos)));
    if (got < 0)
        return AVERROR(s->file->Error());
    // The file stops short of `end`. libavformat wants an error code here, not a count of 0.
    if (got == 0)
        return AVERROR_EOF;
    s->pos += got;
    return static_cast<int>(got);
}

// Moves `pos` in a stream of `size` bytes as libavformat asks; the new
// position, or the size for AVSEEK_SIZE, or an error.
int64_t SeekIn(int64_t* pos, int64_t size, int64_t offset, int whence)
{
    int64_t to = 0;
    // AVSEEK_FORCE is only a hint mixed into `whence`, so it is masked off before the comparison.
    // With `size` 1000, SEEK_END and -8 give 992. A target beyond `size` is accepted: a read there
    // reports the end, a write there makes the sink longer.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size;
    case SEEK_SET:
        to = offset;
        break;
    case SEEK_CUR:
        to = *pos + offset;
        break;
    case SEEK_END:
        to = size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // Refused before `*pos` is set, so a failed seek leaves the position as it was.
    if (to < 0)
        return AVERROR(EINVAL);
    *pos = to;
    return to;
}

int64_t SeekSource(void* opaque, int64_t offset, int whence)
{
    Source* s = static_cast<Source*>(opaque);
    return SeekIn(&s->pos, s->end, offset, whence);
}

// The copy as libavformat writes it.
struct Sink {
    RepairFile* file;
    int64_t pos = 0;
    // The furthest byte written, not the position: the muxer seeks back to fill in header fields,
    // after which `pos` is lower than the length of the file.
    int64_t size = 0;
};

int WriteSink(void* opaque, uint8_t* data, int size)
{
    Sink* s = static_cast<Sink*>(opaque);
    if (s->file->WriteAt(s->pos, data, static_cast<size_t>(size)) < 0)
        return AVERROR(s->file->Error());
    s->pos += size;
    s->size = std::max(s->size, s->pos);
    return size;
}

int64_t SeekSink(void* opaque, int64_t offset, int whence)
{
    Sink* s = static_cast<Sink*>(opaque);
    return SeekIn(&s->pos, s->size, offset, whence);
}

int Interrupted(void* opaque)
{
    return Cancelled(static_cast<const std::atomic<bool>*>(opaque)) ? 1 : 0;
}

// `opaque` must be a Sink when `write` is set and a Source otherwise, since the callbacks cast it
// unchecked. The buffer comes from av_malloc because libavformat may free or replace it.
AVIOContext* NewIo(bool write, void* opaque)
{
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer)
        return nullptr;
    AVIOContext* io = write ? avio_alloc_context(buffer, kIoBuffer, 1, opaque, nullptr, WriteSink, SeekSink)
                            : avio_alloc_context(buffer, kIoBuffer, 0, opaque, ReadSource, nullptr, SeekSource);
    if (!io)
        av_free(buffer);
    return io;
}

// Frees the buffer through the context, as libavformat may have exchanged the one NewIo allocated;
// avio_context_free does not free it.
void FreeIo(AVIOContext** io)
{
    if (*io)
        av_freep(&(*io)->buffer);
    avio_context_free(io);
}

// The two files of a copy (or the one file read through) and the packet
// between them, released on every way out.
struct Remux {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVIOContext* inIo = nullptr;
    AVIOContext* outIo = nullptr;
    AVPacket* packet = nullptr;

    // The format contexts go before the I/O contexts they point to. Nothing is flushed here, so
    // Copy must do that itself.
    ~Remux()
    {
        av_packet_free(&packet);
        avformat_close_input(&in);
        avformat_free_context(out);
        FreeIo(&inIo);
        FreeIo(&outIo);
    }
};

// Opens the original for libavformat up to the end of its last whole chunk.
// 0, or a libavformat error with the reason in `failure`.
int OpenSource(Remux& r, Source& source, const AVIOInterruptCB& interrupt, std::string* failure)
{
    int ret = 0;
    r.packet = av_packet_alloc();
    r.inIo = NewIo(false, &source);
    r.in = avformat_alloc_context();
    // Checked together, since whichever allocations succeeded belong to `r` already.
    if (!r.packet || !r.inIo || !r.in) {
        *failure = "out of memory";
        return AVERROR(ENOMEM);
    }
    r.in->pb = r.inIo;
    // Keeps avformat_close_input from closing `pb`, which Remux frees.
    r.in->flags |= AVFMT_FLAG_CUSTOM_IO;
    r.in->interrupt_callback = interrupt;
    // With `pb` set, the path serves only as a name, and naming the format skips probing. On
    // failure libavformat frees the context and sets `r.in` to null.
    if ((ret = avformat_open_input(&r.in, source.file->Path().c_str(), av_find_input_format("avi"), nullptr)) < 0) {
        *failure = "not readable as AVI: " + ErrorText(ret);
        return ret;
    }
    if ((ret = avformat_find_stream_info(r.in, nullptr)) < 0) {
        *failure = "its streams cannot be read: " + ErrorText(ret);
        return ret;
    }
    return 0;
}

} // namespace

AviRemux::Outcome AviRemux::ReadThrough(RepairFile& file, int64_t end, const std::atomic<bool>* cancel,
                                        std::string* failure)
{
    // Declared before `r`, so it outlives the I/O context that points to it.
    Source source{ &file, end, 0, cancel };
    const AVIOInterruptCB interrupt{ Interrupted, const_cast<std::atomic<bool>*>(cancel) };
    Remux r;
    int ret = OpenSource(r, source, interrupt, failure);
    bool streams = false;
    // `ret` is tested first because `r.in` is null after a failed open.
    for (unsigned i = 0; ret >= 0 && i < r.in->nb_streams; ++i) {
        const AVMediaType type = r.in->streams[i]->codecpar->codec_type;
        streams = streams || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    }
    if (ret >= 0 && !streams) {
        *failure = "it holds no picture or sound stream";
        return Outcome::kFailed;
    }
    // Packets are dropped at once; only the error that ends the loop matters, and AVERROR_EOF is
    // the good one.
    while (ret >= 0) {
        ret = av_read_frame(r.in, r.packet);
        av_packet_unref(r.packet);
    }
    if (ret == AVERROR_EXIT || Cancelled(cancel))
        return Outcome::kCancelled;
    if (ret != AVERROR_EOF) {
        // A reason already given by OpenSource is kept.
        if (failure->empty())
            *failure = "it cannot be read to its end: " + ErrorText(ret);
        return Outcome::kFailed;
    }
    return Outcome::kDone;
}

AviRemux::Outcome AviRemux::Copy(RepairFile& original, int64_t end, RepairFile& copy,
                                 const std::atomic<bool>* cancel, Counts* counts, std::string* failure)
{
    Source source{ &original, end, 0, cancel };
    Sink sink{ &copy };
    const AVIOInterruptCB interrupt{ Interrupted, const_cast<std::atomic<bool>*>(cancel) };
    Remux r;
    int ret = OpenSource(r, source, interrupt, failure);
    if (ret < 0)
        return ret == AVERROR_EXIT ? Outcome::kCancelled : Outcome::kFailed;
    r.outIo = NewIo(true, &sink);
    if (!r.outIo) {
        *failure = "out of memory";
        return Outcome::kFailed;
    }
    if (Cancelled(cancel))
        return Outcome::kCancelled;
    if ((ret = avformat_alloc_output_context2(&r.out, nullptr, "avi", nullptr)) < 0) {
        *failure = "no AVI writer: " + ErrorText(ret);
        return Outcome::kFailed;
    }
    r.out->pb = r.outIo;
    r.out->flags |= AVFMT_FLAG_CUSTOM_IO;
    r.out->interrupt_callback = interrupt;

    // Input stream number to output number, -1 for streams left out: picture, data, sound gives 0,
    // -1, 1.
    std::vector<int> map(r.in->nb_streams, -1);
    int video = -1;
    for (unsigned i = 0; i < r.in->nb_streams; ++i) {
        const AVStream* from = r.in->streams[i];
        const AVMediaType type = from->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVStream* to = avformat_new_stream(r.out, nullptr);
        if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) {
            *failure = "out of memory";
            return Outcome::kFailed;
        }
        // Only a wish: avformat_write_header may choose another time base, which is why packets
        // are rescaled to `to->time_base` afterwards.
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        map[i] = to->index;
        if (type == AVMEDIA_TYPE_VIDEO && video < 0)
            video = static_cast<int>(i);
    }
    if (r.out->nb_streams == 0) {
        *failure = "it holds no picture or sound stream";
        return Outcome::kFailed;
    }
    auto writeFailure = [&](int error) {
        *failure = "cannot write " + copy.Path() + ": " + ErrorText(error);
        return copy.OutOfRoom() ? Outcome::kNoRoom : Outcome::kFailed;
    };
    if ((ret = avformat_write_header(r.out, nullptr)) < 0) {
        // A failed write stays recorded in `pb->error`, and is looked at first so that a full disk
        // is reported as such.
        if (r.out->pb->error < 0)
            return writeFailure(r.out->pb->error);
        *failure = "cannot write the header: " + ErrorText(ret);
        return Outcome::kFailed;
    }

    // Every whole packet in the order it was written; the last one, cut off
    // by the end of the file, is left out.
    for (;;) {
        if (Cancelled(cancel))
            return Outcome::kCancelled;
        ret = av_read_frame(r.in, r.packet);
        if (ret == AVERROR_EXIT)
            return Outcome::kCancelled;
        // The end of the source and a read error both end the loop; what was copied so far is then
        // finished as a file.
        if (ret < 0)
            break;
        const int from = r.packet->stream_index;
        if (from < 0 || from >= static_cast<int>(map.size()) || map[from] < 0
            || (r.packet->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(r.packet);
            continue;
        }
        AVStream* to = r.out->streams[map[from]];
        const AVRational base = r.in->streams[from]->time_base;
        // Taken before the rescaling and the write, which change the packet. A packet at 250
        // lasting 1 in a base of 1/25 ends at 251/25 = 10.04 seconds; the latest end over the
        // copied streams is kept.
        if (r.packet->pts != AV_NOPTS_VALUE || r.packet->dts != AV_NOPTS_VALUE) {
            const int64_t at = r.packet->pts != AV_NOPTS_VALUE ? r.packet->pts : r.packet->dts;
            const double end =
                static_cast<double>(at + (r.packet->duration > 0 ? r.packet->duration : 0)) * av_q2d(base);
            counts->seconds = std::max(counts->seconds, end);
        }
        if (from == video)
            ++counts->pictures;
        av_packet_rescale_ts(r.packet, base, to->time_base);
        r.packet->stream_index = to->index;
        // The byte offset in the original means nothing in the copy.
        r.packet->pos = -1;
        ret = av_interleaved_write_frame(r.out, r.packet);
        av_packet_unref(r.packet);
        if (r.out->pb->error < 0)
            return writeFailure(r.out->pb->error);
        if (ret >= 0)
            ++counts->packets;
    }
    // Writes out packets still held for interleaving, then the index and the final sizes. The
    // flush after it hands the last buffered bytes to WriteSink, so `pb->error` and `sink.size`
    // are final only then.
    ret = av_write_trailer(r.out);
    avio_flush(r.out->pb);
    if (r.out->pb->error < 0)
        return writeFailure(r.out->pb->error);
    if (ret < 0) {
        *failure = "cannot finish " + copy.Path() + ": " + ErrorText(ret);
        return Outcome::kFailed;
    }
    // Cuts off whatever the copy's file holds beyond the last byte written, and syncs before
    // success is reported.
    if (copy.Truncate(sink.size) < 0 || copy.Sync() < 0)
        return writeFailure(AVERROR(copy.Error()));
    return Outcome::kDone;
}
