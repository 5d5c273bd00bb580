#pragma once

#include <atomic>
#include <string>
#include <vector>

// Finds and mends AVI recordings that were never finished (the program was
// killed, the machine lost power): their header still holds the sizes of an
// empty file and the index is missing, so players show no length and cannot
// seek. The packets themselves are whole up to where the writing stopped.
//
// A mended file is a copy of every whole packet into a new AVI file beside
// the original ("<name>.repair"), nothing re-encoded, with header, lengths and
// index written anew; it then replaces the original by a rename.
class AviRepair {
public:
    // A file changed more recently than this may still be written by a
    // program: it is left for a later look.
    static constexpr int kQuietSeconds = 3;

    // 1 when `path` is an AVI file that was not finished (its RIFF chunks do
    // not end exactly at the end of the file), 0 when it is a finished one,
    // -1 when it is no AVI file at all or cannot be read.
    static int Inspect(const std::string& path);

    // The unfinished AVI files ("*.avi") in `folder`, each with a log line;
    // files that claim to be AVI but are not are logged and left alone.
    static std::vector<std::string> FindUnfinished(const std::string& folder);

    // Mends `path` in place. 0 on success (with a log line giving its new
    // length); -1 when it cannot be read, holds no stream, changed while it
    // was copied, or the copy could not be written or put in its place: the
    // original is then left as it was and the copy removed. `cancel`, when
    // set during the copy, ends it the same way.
    static int Repair(const std::string& path, const std::atomic<bool>* cancel = nullptr);
};
