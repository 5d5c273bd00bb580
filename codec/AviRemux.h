#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class RepairFile;

// libavformat on the files of the repair, through the descriptors the repair
// holds (a name swapped meanwhile changes nothing). The original is read up
// to the end of its last whole chunk; `cancel` ends any read or write within
// moments, in libavformat's own loops as well.
class AviRemux {
public:
    enum class Outcome {
        kDone,
        kFailed,
        kNoRoom, // the copy does not fit: disk full, or the file size limit reached
        kCancelled,
    };

    struct Counts {
        int64_t packets = 0;
        int64_t pictures = 0;
        double seconds = 0;
    };

    // Copies every whole packet of `original`, read up to `end`, into `copy`
    // as a finished AVI file (nothing re-encoded) and puts it on the disk.
    // The reason of a failure goes to `failure`.
    static Outcome Copy(RepairFile& original, int64_t end, RepairFile& copy, const std::atomic<bool>* cancel,
                        Counts* counts, std::string* failure);
    // Reads `file` up to `end` as a player does, every packet to the end.
    static Outcome ReadThrough(RepairFile& file, int64_t end, const std::atomic<bool>* cancel, std::string* failure);
};
