#include "AviInPlaceMend.h"

#include <algorithm>
#include <cstring>

#include "AviChunk.h"
#include "AviLayout.h"
#include "AviRemux.h"
#include "OS_Log.h"
#include "RepairFile.h"
#include "RepairFolder.h"

namespace {

// What follows the last whole packet and is cut off is kept in memory until
// the mend is done. A killed program leaves part of one packet there, a power
// cut some blocks of zeros; more is not a recording.
constexpr int64_t kMaxCutTail = int64_t(16) << 20;

// The chunk id of a stream's packets, as the writer names them.
uint32_t StreamTag(const AviLayout& l, size_t n)
{
    const char t[5] = { static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10),
                        l.streams[n].video ? 'd' : 'w', l.streams[n].video ? 'c' : 'b', 0 };
    return AviFourcc(t);
}

} // namespace

void AviInPlaceMend::Patch32(std::vector<Patch>& patches, int64_t at, uint32_t value)
{
    Patch p{ at, {}, {} };
    AviChunk::Put32(p.bytes, value);
    patches.push_back(std::move(p));
}

// The index a mend in place appends: "idx1" after the movi list of a file of
// one RIFF chunk; in a later (OpenDML) chunk, one "ix##" chunk per stream at
// the end of its movi list. Empty when the file has its index already.
std::vector<unsigned char> AviInPlaceMend::BuildIndex(const AviLayout& l, std::vector<int64_t>* ixAt)
{
    std::vector<unsigned char> out;
    const int64_t base = l.moviAt + 8; // where offsets count from: the list's type
    if (l.riffAt == 0) {
        if (!l.riffOpen || l.hasIdx1)
            return out;
        AviChunk::Put32(out, AviChunk::kIdx1);
        AviChunk::Put32(out, static_cast<uint32_t>(l.entries.size() * AviChunk::kIndexEntry));
        for (const AviLayout::Entry& e : l.entries) {
            AviChunk::Put32(out, e.id);
            AviChunk::Put32(out, e.flags);
            AviChunk::Put32(out, static_cast<uint32_t>(e.at - base));
            AviChunk::Put32(out, e.size);
        }
        return out;
    }
    if (!l.moviOpen)
        return out;
    for (size_t n = 0; n < l.streams.size(); ++n) {
        ixAt->push_back(l.dataEnd + static_cast<int64_t>(out.size()));
        std::vector<const AviLayout::Entry*> mine;
        for (const AviLayout::Entry& e : l.entries)
            if (e.stream == n && e.flags != AviChunk::kNoTime)
                mine.push_back(&e);
        const char tag[5] = { 'i', 'x', static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), 0 };
        AviChunk::Put32(out, AviFourcc(tag));
        AviChunk::Put32(out, static_cast<uint32_t>(24 + 8 * mine.size()));
        // Two longs per entry, sub type 0 (frames), type 1 (an index of chunks).
        out.insert(out.end(), { 2, 0, 0, 1 });
        AviChunk::Put32(out, static_cast<uint32_t>(mine.size()));
        AviChunk::Put32(out, StreamTag(l, n));
        AviChunk::Put64(out, static_cast<uint64_t>(base));
        AviChunk::Put32(out, 0);
        for (const AviLayout::Entry* e : mine) {
            AviChunk::Put32(out, static_cast<uint32_t>(e->at + 8 - base));
            AviChunk::Put32(out, e->size | (e->flags & AviChunk::kKeyFrame ? 0 : AviChunk::kNotKey));
        }
    }
    return out;
}

// The header fields a mend in place sets, in the order they are written:
// lengths first, the sizes that make the file a finished one last.
int AviInPlaceMend::PlanHeader(const AviLayout& l, size_t indexSize, const std::vector<int64_t>& ixAt,
                               std::vector<Patch>* patches, std::string* why)
{
    patches->clear();
    const int64_t end = l.dataEnd + static_cast<int64_t>(indexSize);
    for (const AviLayout::Stream& s : l.streams)
        if (s.lengthAt >= 0)
            Patch32(*patches, s.lengthAt, static_cast<uint32_t>(std::min<int64_t>(AviLayout::Length(s), UINT32_MAX)));
    const uint32_t pictures = static_cast<uint32_t>(std::min<int64_t>(l.Pictures(), UINT32_MAX));
    if (l.riffs == 1 && l.avihFramesAt >= 0)
        Patch32(*patches, l.avihFramesAt, pictures);
    if (l.riffs > 1 && l.odmlAt >= 0) {
        Patch32(*patches, l.odmlAt + 20, pictures);
        if (l.odmlId != AviChunk::kList)
            Patch32(*patches, l.odmlAt, AviChunk::kList);
    }
    if (indexSize > 0 && l.riffAt != 0) {
        // Each stream's super index gets an entry for its new "ix##" chunk.
        for (size_t n = 0; n < l.streams.size() && n < ixAt.size(); ++n) {
            const AviLayout::Stream& s = l.streams[n];
            if (s.indxAt < 0 || s.indxEntries >= (s.indxLength - 24) / 16)
                continue;
            const int64_t ixEnd = n + 1 < ixAt.size() ? ixAt[n + 1] : end;
            Patch p{ s.indxAt + 8 + 24 + 16 * static_cast<int64_t>(s.indxEntries), {}, {} };
            AviChunk::Put64(p.bytes, static_cast<uint64_t>(ixAt[n]));
            AviChunk::Put32(p.bytes, static_cast<uint32_t>(ixEnd - ixAt[n]));
            const bool samples = !s.video && s.sampleSize > 0;
            AviChunk::Put32(p.bytes, static_cast<uint32_t>(samples ? s.lastBytes / s.sampleSize : s.lastPackets));
            patches->push_back(std::move(p));
            Patch32(*patches, s.indxAt + 8 + 4, s.indxEntries + 1);
            if (s.indxId != AviChunk::kIndx)
                Patch32(*patches, s.indxAt, AviChunk::kIndx);
        }
    }
    if (l.moviOpen) {
        // The index of a later chunk lies inside its movi list, idx1 after it.
        const int64_t moviEnd = l.riffAt == 0 ? l.dataEnd : end;
        if (moviEnd - (l.moviAt + 8) > UINT32_MAX) {
            *why = "its packets are too many for one RIFF chunk";
            return -1;
        }
        Patch32(*patches, l.moviAt + 4, static_cast<uint32_t>(moviEnd - (l.moviAt + 8)));
    }
    if (l.riffOpen) {
        if (end - (l.riffAt + 8) > UINT32_MAX) {
            *why = "its packets are too many for one RIFF chunk";
            return -1;
        }
        Patch32(*patches, l.riffAt + 4, static_cast<uint32_t>(end - (l.riffAt + 8)));
    }
    return 0;
}

AviInPlaceMend::AviInPlaceMend(RepairFile& file, const AviLayout& layout)
    : m_file(file)
    , m_l(layout)
{
}

void AviInPlaceMend::Failed()
{
    m_error = m_file.Error();
}

std::string AviInPlaceMend::Reason() const
{
    return strerror(m_error);
}

int AviInPlaceMend::Run(const std::atomic<bool>* cancel, bool* indexed, std::string* why)
{
    if (!m_file.Writable()) {
        *why = "it cannot be written";
        return -1;
    }
    const int64_t size = m_l.fileSize;
    // Bytes past the size limit could not be put back after a failure.
    const int64_t limit = RepairFolder::SizeLimit();
    if (limit >= 0 && limit < size) {
        *why = "it is larger than this program may write";
        return -1;
    }
    if (m_l.dataEnd < size) {
        if (size - m_l.dataEnd > kMaxCutTail) {
            *why = std::to_string(size - m_l.dataEnd) + " bytes follow its last whole packet";
            return -1;
        }
        m_tail.resize(static_cast<size_t>(size - m_l.dataEnd));
        if (m_file.ReadAt(m_l.dataEnd, m_tail.data(), m_tail.size()) != static_cast<int64_t>(m_tail.size())) {
            *why = "it cannot be read";
            return -1;
        }
    }
    std::vector<int64_t> ixAt;
    std::vector<unsigned char> index = BuildIndex(m_l, &ixAt);
    std::vector<Patch> patches;
    if (PlanHeader(m_l, index.size(), ixAt, &patches, why) < 0)
        return -1;
    if (cancel && *cancel)
        return AviLayout::kCancelled;

    // Room for the index is made before anything is written; without it the
    // file gets its sizes and lengths only.
    const int64_t indexEnd = m_l.dataEnd + static_cast<int64_t>(index.size());
    if (!index.empty() && ((limit >= 0 && limit < indexEnd) || m_file.Reserve(indexEnd) < 0)) {
        if (!(limit >= 0 && limit < indexEnd) && !m_file.OutOfRoom()) {
            *why = "no room can be made for its index: " + std::string(strerror(m_file.Error()));
            m_file.Truncate(size);
            return -1;
        }
        m_file.Truncate(size);
        LogInfo(&g_log, "no room for the index of %s: mended without one (players show its length but seek slowly)\n",
                m_file.Path().c_str());
        index.clear();
        ixAt.clear();
        if (PlanHeader(m_l, 0, ixAt, &patches, why) < 0)
            return -1;
    }
    *indexed = !index.empty();
    for (Patch& p : patches) {
        p.old.resize(p.bytes.size());
        if (m_file.ReadAt(p.at, p.old.data(), p.old.size()) != static_cast<int64_t>(p.old.size())) {
            *why = "its header cannot be read";
            m_file.Truncate(size);
            return -1;
        }
    }
    // The index first: until the header says so, it is not part of the file.
    if (PutIndex(index) < 0) {
        *why = "cannot write its index: " + Reason();
        return -1;
    }
    // Then the header, the size of the RIFF chunk last.
    if (PutHeader(patches) < 0) {
        *why = "cannot write its header: " + Reason();
        TakeBackIndex();
        return -1;
    }
    // It must now read as a player reads it, else it goes back as it was.
    const AviRemux::Outcome read =
        AviRemux::ReadThrough(m_file, m_l.dataEnd + static_cast<int64_t>(index.size()), cancel, why);
    if (read != AviRemux::Outcome::kDone) {
        TakeBackHeader(patches, patches.size());
        TakeBackIndex();
        if (read == AviRemux::Outcome::kCancelled)
            return AviLayout::kCancelled;
        *why += " once mended";
        return -1;
    }
    return 0;
}

int AviInPlaceMend::PutIndex(const std::vector<unsigned char>& index)
{
    const int64_t size = m_l.fileSize;
    const int64_t end = m_l.dataEnd;
    // A last packet of odd size may lack its pad byte.
    std::vector<unsigned char> bytes(end > size ? static_cast<size_t>(end - size) : 0, 0);
    bytes.insert(bytes.end(), index.begin(), index.end());
    const int64_t newSize = end + static_cast<int64_t>(index.size());
    if ((!bytes.empty() && m_file.WriteAt(std::min(size, end), bytes.data(), bytes.size()) < 0)
        || (newSize < size && m_file.Truncate(newSize) < 0) || m_file.Sync() < 0) {
        Failed();
        TakeBackIndex();
        return -1;
    }
    return 0;
}

int AviInPlaceMend::PutHeader(const std::vector<Patch>& patches)
{
    for (size_t i = 0; i < patches.size(); ++i) {
        if (m_file.WriteAt(patches[i].at, patches[i].bytes.data(), patches[i].bytes.size()) < 0) {
            Failed();
            TakeBackHeader(patches, i);
            return -1;
        }
    }
    if (m_file.Sync() < 0) {
        Failed();
        TakeBackHeader(patches, patches.size());
        return -1;
    }
    return 0;
}

void AviInPlaceMend::TakeBackIndex()
{
    if (m_file.Truncate(m_l.fileSize) < 0
        || (!m_tail.empty() && m_file.WriteAt(m_l.dataEnd, m_tail.data(), m_tail.size()) < 0) || m_file.Sync() < 0)
        LogError(&g_log, "%s could not be put back as it was: %lld bytes from %lld may be lost\n",
                 m_file.Path().c_str(), static_cast<long long>(m_tail.size()), static_cast<long long>(m_l.dataEnd));
}

void AviInPlaceMend::TakeBackHeader(const std::vector<Patch>& patches, size_t count)
{
    for (size_t i = count; i-- > 0;)
        if (m_file.WriteAt(patches[i].at, patches[i].old.data(), patches[i].old.size()) < 0)
            LogError(&g_log, "%s could not be put back as it was: its header at %lld is changed\n",
                     m_file.Path().c_str(), static_cast<long long>(patches[i].at));
}
