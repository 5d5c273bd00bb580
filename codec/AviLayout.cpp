#include "AviLayout.h"

#include <algorithm>
#include <cstring>
#include <functional>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AviChunk.h"
#include "RepairFile.h"

namespace {

// Two digits name a stream's chunks.
constexpr size_t kMaxStreams = 100;
// Bytes of a picture looked at for its coding type, as libavformat does.
constexpr size_t kKeyProbe = 256;

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool IsLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}

// Reads a chunk header (and the list type after it, when there) at `at`.
// The count of bytes read, or -1.
int64_t ReadHead(RepairFile& file, int64_t at, unsigned char head[12])
{
    memset(head, 0, 12);
    return file.ReadAt(at, head, 12);
}

// Steps along the row of RIFF chunks an AVI file is made of: the first of
// type "AVI ", the others "AVIX"; the writer fills in each size once its
// chunk is complete. `each` sees every chunk whose header is whole; a
// negative result from it ends the walk with that result. 0 when the chunks
// end exactly at the end of the file (a last pad byte may be missing), 1
// when they do not, -1 when it is no AVI file or cannot be read.
int WalkRiffs(RepairFile& file, int64_t size, const std::atomic<bool>* cancel,
              const std::function<int(int64_t at, uint32_t length, int index)>& each)
{
    if (size < 12)
        return -1;
    int64_t at = 0;
    int index = 0;
    while (at < size) {
        if (Cancelled(cancel))
            return AviLayout::kCancelled;
        unsigned char head[12];
        const int64_t got = size - at < 12 ? 0 : ReadHead(file, at, head);
        if (got < 0)
            return -1;
        if (got < 12 || AviChunk::Le32(head) != AviChunk::kRiff || AviChunk::Le32(head + 8) != (index == 0 ? AviChunk::kAvi : AviChunk::kAvix))
            return index == 0 ? -1 : 1;
        const uint32_t length = AviChunk::Le32(head + 4);
        if (each) {
            const int ret = each(at, length, index);
            if (ret < 0)
                return ret;
        }
        ++index;
        const int64_t end = at + 8 + length;
        if (end > size)
            return 1;
        at = end + (length & 1);
    }
    return 0;
}

} // namespace

int AviLayout::Check(RepairFile& file, int64_t size, const std::atomic<bool>* cancel)
{
    return WalkRiffs(file, size, cancel, nullptr);
}

int64_t AviLayout::Packets() const
{
    int64_t n = 0;
    for (const Stream& s : streams)
        n += s.packets;
    return n;
}

int64_t AviLayout::Pictures() const
{
    int64_t n = 0;
    for (const Stream& s : streams)
        if (s.video)
            n = std::max(n, s.packets);
    return n;
}

double AviLayout::Seconds() const
{
    double seconds = 0;
    for (const Stream& s : streams)
        if (s.rate > 0)
            seconds = std::max(seconds, static_cast<double>(Length(s)) * s.scale / s.rate);
    return seconds;
}

int AviLayout::Read(RepairFile& file, int64_t bytes, const std::atomic<bool>* cancel, std::string* why)
{
    m_file = &file;
    m_cancel = cancel;
    fileSize = bytes;
    int64_t lastAt = -1;
    int64_t previousAt = -1;
    uint32_t lastLength = 0;
    int count = 0;
    const int walked = WalkRiffs(*m_file, fileSize, m_cancel, [&](int64_t at, uint32_t length, int index) -> int {
        if (index == 0 && ReadHeader(std::min<int64_t>(at + 8 + length, fileSize), why) < 0)
            return -1;
        if (lastAt >= 0) {
            // A chunk followed by another is finished: its packets count
            // towards the lengths.
            const int64_t chunkEnd = lastAt + 8 + lastLength;
            uint32_t moviLength = 0;
            const int64_t movi = MoviOf(lastAt, chunkEnd, &moviLength);
            int64_t reached = 0;
            const int ret = movi < 0 ? 0
                                     : WalkMovi(movi + 12, std::min<int64_t>(movi + 8 + moviLength, chunkEnd), false,
                                                &reached);
            if (ret < 0)
                return ret;
        }
        previousAt = lastAt;
        lastAt = at;
        lastLength = length;
        count = index + 1;
        return 0;
    });
    if (walked == kCancelled)
        return kCancelled;
    if (walked < 0) {
        if (why->empty())
            *why = "it is no AVI file this program can read";
        return -1;
    }
    state = walked;
    riffs = count;
    riffAt = lastAt;
    dataEnd = fileSize;
    if (state == 0)
        return 0;

    // The last chunk is walked whatever its size says: a size written in
    // advance may promise more than there is.
    const int64_t riffEnd = lastAt + 8 + lastLength;
    const int64_t bound = std::min(riffEnd, fileSize);
    uint32_t moviLength = 0;
    const int64_t movi = MoviOf(lastAt, bound, &moviLength);
    int64_t reached = movi + 12;
    if (movi >= 0) {
        const int64_t moviEnd = movi + 8 + moviLength;
        const int ret = WalkMovi(movi + 12, std::min(moviEnd, bound), true, &reached);
        if (ret < 0)
            return ret;
        moviAt = movi;
        moviOpen = !(moviEnd <= bound && reached >= moviEnd);
    }
    if (count > 1 && (movi < 0 || (moviOpen && reached == movi + 12))) {
        // The last chunk was begun but holds no whole packet: it goes.
        riffs = count - 1;
        riffAt = previousAt;
        dataEnd = lastAt;
        moviAt = -1;
        moviOpen = false;
        entries.clear();
        for (Stream& s : streams)
            s.lastPackets = s.lastBytes = 0;
        return 0;
    }
    dataEnd = reached;
    if (!moviOpen) {
        // After a whole movi list: the index, or other whole chunks.
        int64_t at = movi + 8 + moviLength + (moviLength & 1);
        while (at + 8 <= bound) {
            unsigned char head[12];
            if (ReadHead(*m_file, at, head) < 8)
                break;
            const uint32_t id = AviChunk::Le32(head);
            const uint32_t length = AviChunk::Le32(head + 4);
            if (!AviChunk::Printable(id) || at + 8 + length > bound)
                break;
            if (id == AviChunk::kIdx1 && lastAt == 0)
                hasIdx1 = true;
            at += 8 + length + (length & 1);
            dataEnd = at;
        }
    }
    riffOpen = !(riffEnd <= fileSize && dataEnd >= riffEnd);
    return 0;
}

int AviLayout::ReadHeader(int64_t end, std::string* why)
{
    bool header = false;
    int64_t at = 12;
    for (;;) {
        unsigned char head[12];
        if (at + 12 > end || ReadHead(*m_file, at, head) < 12) {
            *why = "its header is incomplete";
            return -1;
        }
        const uint32_t id = AviChunk::Le32(head);
        const uint32_t length = AviChunk::Le32(head + 4);
        if (id == AviChunk::kList && AviChunk::Le32(head + 8) == AviChunk::kMovi) {
            if (!header) {
                *why = "it has no header list";
                return -1;
            }
            if (streams.empty()) {
                *why = "its header names no stream";
                return -1;
            }
            firstMoviAt = at;
            return 0;
        }
        if (!AviChunk::Printable(id) || at + 8 + length > end) {
            *why = "its header is damaged";
            return -1;
        }
        if (id == AviChunk::kList && AviChunk::Le32(head + 8) == AviChunk::kHdrl) {
            ReadHeaderList(at + 12, at + 8 + length);
            header = true;
        }
        at += 8 + length + (length & 1);
    }
}

void AviLayout::ReadHeaderList(int64_t at, int64_t end)
{
    while (at + 8 <= end) {
        unsigned char head[12];
        if (ReadHead(*m_file, at, head) < 8)
            return;
        const uint32_t id = AviChunk::Le32(head);
        const uint32_t length = AviChunk::Le32(head + 4);
        const int64_t next = at + 8 + length;
        if (next > end)
            return;
        if (id == AviChunk::kAvih && length >= 20) {
            avihFramesAt = at + 8 + 16;
        } else if (id == AviChunk::kList && length >= 4 && AviChunk::Le32(head + 8) == AviChunk::kStrl) {
            ReadStreamList(at + 12, next);
        } else if ((id == AviChunk::kJunk || id == AviChunk::kList) && length >= 16 && AviChunk::Le32(head + 8) == AviChunk::kOdml) {
            unsigned char dmlh[4];
            if (m_file->ReadAt(at + 12, dmlh, 4) == 4 && AviChunk::Le32(dmlh) == AviChunk::kDmlh) {
                odmlAt = at;
                odmlId = id;
            }
        }
        at = next + (length & 1);
    }
}

void AviLayout::ReadStreamList(int64_t at, int64_t end)
{
    if (streams.size() >= kMaxStreams)
        return;
    const size_t index = streams.size();
    Stream s;
    while (at + 8 <= end) {
        unsigned char head[12];
        if (ReadHead(*m_file, at, head) < 8)
            break;
        const uint32_t id = AviChunk::Le32(head);
        const uint32_t length = AviChunk::Le32(head + 4);
        const int64_t next = at + 8 + length;
        if (next > end)
            break;
        if (id == AviChunk::kStrh && length >= 48) {
            unsigned char h[48];
            if (m_file->ReadAt(at + 8, h, sizeof h) == sizeof h) {
                s.video = AviChunk::Le32(h) == AviChunk::kVids;
                s.scale = AviChunk::Le32(h + 20);
                s.rate = AviChunk::Le32(h + 24);
                s.lengthAt = at + 8 + 32;
                s.sampleSize = AviChunk::Le32(h + 44);
            }
        } else if (id == AviChunk::kStrf && s.video && length >= 20) {
            unsigned char f[20];
            if (m_file->ReadAt(at + 8, f, sizeof f) == sizeof f) {
                const AVCodecTag* const tags[] = { avformat_get_riff_video_tags(), nullptr };
                s.mpeg4 = av_codec_get_id(tags, AviChunk::Le32(f + 16)) == AV_CODEC_ID_MPEG4;
            }
        } else if ((id == AviChunk::kIndx || id == AviChunk::kJunk) && length >= 24) {
            // A super index: four longs per entry, an index of indexes, of this stream.
            unsigned char x[24];
            if (m_file->ReadAt(at + 8, x, sizeof x) == sizeof x && AviChunk::Le16(x) == 4 && x[2] == 0 && x[3] == 0
                && IsDigit(x[8]) && IsDigit(x[9]) && static_cast<size_t>((x[8] - '0') * 10 + (x[9] - '0')) == index) {
                s.indxAt = at;
                s.indxId = id;
                s.indxLength = length;
                s.indxEntries = AviChunk::Le32(x + 4);
            }
        }
        at = next + (length & 1);
    }
    streams.push_back(s);
}

// The movi list a RIFF chunk begins with (the first one after its header),
// or -1 when it has none.
int64_t AviLayout::MoviOf(int64_t riffAt, int64_t riffEnd, uint32_t* length)
{
    const int64_t at = riffAt == 0 ? firstMoviAt : riffAt + 12;
    unsigned char head[12];
    if (at < 0 || at + 12 > riffEnd || ReadHead(*m_file, at, head) < 12 || AviChunk::Le32(head) != AviChunk::kList
        || AviChunk::Le32(head + 8) != AviChunk::kMovi)
        return -1;
    *length = AviChunk::Le32(head + 4);
    return at;
}

// Walks the chunks of a movi list from `at` up to `end` and stops at the
// first that is cut off or is no chunk of a movi list. Counts the packets of
// each stream and, in the `last` RIFF chunk, notes every chunk. `reached` is
// where the last whole chunk ends, with its pad byte. 0, -1 or kCancelled.
int AviLayout::WalkMovi(int64_t at, int64_t end, bool last, int64_t* reached, bool inGroup)
{
    *reached = at;
    while (at + 8 <= end) {
        if (Cancelled(m_cancel))
            return kCancelled;
        unsigned char head[12];
        const int64_t got = ReadHead(*m_file, at, head);
        if (got < 0)
            return -1;
        if (got < 8)
            return 0;
        const uint32_t id = AviChunk::Le32(head);
        const uint32_t length = AviChunk::Le32(head + 4);
        if (at + 8 + length > end)
            return 0;
        const unsigned char* c = head;
        if (IsDigit(c[0]) && IsDigit(c[1]) && IsLower(c[2]) && IsLower(c[3])) {
            const size_t n = static_cast<size_t>((c[0] - '0') * 10 + (c[1] - '0'));
            const bool index = c[2] == 'i' && c[3] == 'x';
            const bool palette = c[2] == 'p' && c[3] == 'c';
            if (!index && n < streams.size()) {
                Stream& s = streams[n];
                if (!palette) {
                    ++s.packets;
                    s.bytes += length;
                }
                if (last) {
                    uint32_t flags = palette ? AviChunk::kNoTime : AviChunk::kKeyFrame;
                    if (!palette && s.mpeg4 && length > 0 && !KeyPicture(at + 8, length))
                        flags = 0;
                    entries.push_back({ id, flags, at, length, n });
                    if (!palette) {
                        ++s.lastPackets;
                        s.lastBytes += length;
                    }
                }
            }
        } else if (id == AviChunk::kList && length >= 4 && AviChunk::Le32(head + 8) == AviChunk::kRec && !inGroup) {
            // A group of packets: its chunks count when all of them are whole.
            const std::vector<Stream> before = streams;
            const size_t noted = entries.size();
            int64_t inner = 0;
            const int ret = WalkMovi(at + 12, at + 8 + length, last, &inner, true);
            if (ret < 0)
                return ret;
            if (inner < at + 8 + length) {
                streams = before;
                entries.resize(noted);
                return 0;
            }
        } else if (!(c[0] == 'i' && c[1] == 'x' && IsDigit(c[2]) && IsDigit(c[3])) && id != AviChunk::kJunk) {
            return 0;
        }
        at += 8 + length + (length & 1);
        *reached = at;
    }
    return 0;
}

// A picture of a stream whose key pictures are told by their coding type (an
// MPEG-4 video object plane): false when its first bytes name it a predicted one.
bool AviLayout::KeyPicture(int64_t data, uint32_t size)
{
    unsigned char b[kKeyProbe];
    const int64_t n = m_file->ReadAt(data, b, std::min<size_t>(size, sizeof b));
    for (int64_t i = 0; i + 4 < n; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xb6)
            return (b[i + 4] & 0xc0) == 0;
    return true;
}
