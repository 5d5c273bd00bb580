#pragma once

#include <atomic>
#include <string>
#include <vector>

// Finds and mends AVI recordings that were never finished (the program was
// killed, the machine lost power, the disk filled up): their header still
// holds the sizes of an empty file and the index is missing, so players show
// no length and cannot seek. The packets are whole up to where the writing
// stopped.
//
// A recording under way is told apart by its lock: its writer holds an
// exclusive flock on the file for the whole recording. A locked file is never
// touched, and the repair holds the lock itself while it mends a file. Only
// regular files are looked at, a symbolic link is never followed.
//
// A file is mended by a copy when there is room for one: every whole packet
// goes into a new AVI file beside the original, created under a fresh name
// ("<name>.repair-" and six characters), nothing re-encoded, with header,
// lengths and index written anew; it then takes the original's permissions
// and replaces it by a rename, if the name still stands for the same file.
// When the copy does not fit (disk full, file size limit), the file is
// mended in place: what follows the last whole packet is cut off, the index
// is appended (left out when even that does not fit) and the header's sizes
// and lengths are set, index first and header last. The bytes it overwrites
// are kept until it is done: a failure part-way puts the file back as it was.
//
// `cancel`, when set, ends any of these within moments, the file as it was.
class AviRepair {
public:
    enum class Method {
        kAuto, // a copy, in place when there is no room for one
        kCopy,
        kInPlace,
    };

    // What names a copy under way: "<name>.repair-XXXXXX".
    static constexpr const char* kCopyInfix = ".repair-";

    // 1 when `path` is an AVI file that was not finished (its RIFF chunks do
    // not end exactly at the end of the file), 0 when it is a finished one,
    // -1 when it is no AVI file at all, cannot be read, or `cancel` was set.
    static int Inspect(const std::string& path, const std::atomic<bool>* cancel = nullptr);

    // The unfinished AVI files ("*.avi") in `folder`, each with a log line.
    // Left alone, each with a log line saying why: files that claim to be AVI
    // but are not, symbolic links, what is not a regular file, and files
    // being recorded (locked). A copy left by a repair that did not end is
    // removed. Stops early, with what it found so far, when `cancel` is set.
    static std::vector<std::string> FindUnfinished(const std::string& folder,
                                                   const std::atomic<bool>* cancel = nullptr);

    // Mends `path`. 0 on success (with a log line giving its new length) and
    // for a file that is finished already; -1 when it is locked, cannot be
    // read, holds no stream, changed or was replaced while it was mended, or
    // could not be mended: the file is then left as it was and no copy is
    // left behind.
    static int Repair(const std::string& path, const std::atomic<bool>* cancel = nullptr,
                      Method method = Method::kAuto);
};
