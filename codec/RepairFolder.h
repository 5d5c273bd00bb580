#pragma once

#include <cstdint>
#include <string>

// The folder side of the repair of unfinished recordings: what a name stands
// for (a symbolic link is looked at, never followed), the room left for a
// copy, and the renaming and removal of names. Failures are logged with the
// system's reason.
class RepairFolder {
public:
    enum class Kind {
        kMissing,
        kRegular,
        kLink,
        kOther, // folder, pipe, device, socket
    };

    // What `path` names, with the device and inode of a regular file.
    static Kind KindOf(const std::string& path, uint64_t* device = nullptr, uint64_t* inode = nullptr);
    // The bytes this process may still write in `folder`'s file system, or
    // -1 when that cannot be told.
    static int64_t FreeBytes(const std::string& folder);
    // The largest size a file written by this process may reach, or -1
    // when there is no limit.
    static int64_t SizeLimit();
    // Renames `from` to `to`, replacing what `to` names. 0 or -1.
    static int Rename(const std::string& from, const std::string& to);
    // Removes the name `path` (a link itself, never its target). 0 or -1.
    static int Remove(const std::string& path);
};
