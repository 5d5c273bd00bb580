#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class AviLayout;
class RepairFile;

// Mends an unfinished AVI file where it lies, for when there is no room for
// a mended copy: what follows its last whole packet is cut off, its index is
// appended (an "idx1" after the movi list of a file of one RIFF chunk; in a
// later OpenDML chunk an "ix##" per stream, listed in the stream's super
// index), and the header's lengths and sizes are set, the size of the RIFF
// chunk last. Room for the index is made first; without it the file gets its
// lengths and sizes only. The bytes it overwrites or cuts off are kept, so
// that any failure puts the file back as it was; and the mended file must
// read to its end as a player reads it, else it goes back too.
class AviInPlaceMend {
public:
    // `layout` is that of `file`, which is open for writing and locked.
    AviInPlaceMend(RepairFile& file, const AviLayout& layout);

    // 0, with `indexed` telling whether the index fits; -1 with the file as
    // it was and the reason in `why`; AviLayout::kCancelled, the file as it was.
    int Run(const std::atomic<bool>* cancel, bool* indexed, std::string* why);

private:
    // Bytes written over the header, with what was there before.
    struct Patch {
        int64_t at;
        std::vector<unsigned char> bytes;
        std::vector<unsigned char> old;
    };

    static std::vector<unsigned char> BuildIndex(const AviLayout& l, std::vector<int64_t>* ixAt);
    static int PlanHeader(const AviLayout& l, size_t indexSize, const std::vector<int64_t>& ixAt,
                          std::vector<Patch>* patches, std::string* why);
    static void Patch32(std::vector<Patch>& patches, int64_t at, uint32_t value);

    int PutIndex(const std::vector<unsigned char>& index);
    int PutHeader(const std::vector<Patch>& patches);
    // Both keep the reason of the failure that made them necessary.
    void TakeBackIndex();
    void TakeBackHeader(const std::vector<Patch>& patches, size_t count);
    void Failed();
    std::string Reason() const;

    RepairFile& m_file;
    const AviLayout& m_l;
    std::vector<unsigned char> m_tail; // what follows the last whole packet
    int m_error = 0;
};
