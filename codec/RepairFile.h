#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One file the repair of unfinished recordings reads or writes, reached
// through a descriptor of its own: once open, a rename or a link planted
// under its name cannot put another file in its place. A symbolic link is
// never followed, a pipe or a device never waited on.
//
// Every failure is logged with the file's name and the system's reason;
// Error() keeps the reason of the last one.
class RepairFile {
public:
    // What the repair needs to know of an open file.
    struct Facts {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t allocated = 0; // bytes it takes on the disk: less than size when sparse
        int64_t changed_ns = 0; // time of the last change of its contents
        unsigned mode = 0; // permission bits
        unsigned owner = 0;
        unsigned group = 0;
    };

    RepairFile() = default;
    ~RepairFile();
    RepairFile(const RepairFile&) = delete;
    RepairFile& operator=(const RepairFile&) = delete;

    // Opens the existing file `path` without following a symbolic link it
    // names and without waiting: for reading and writing when `write` is set
    // and the file allows it, else for reading. 0; -1 when it cannot be
    // opened or is not a regular file.
    int Open(const std::string& path, bool write);
    // Creates a new file in `folder` named `stem` and six random characters,
    // never an existing name nor through a link, for its owner only. 0 or -1.
    int Create(const std::string& folder, const std::string& stem);
    // Takes the file's exclusive advisory lock (flock) without waiting and
    // keeps it until Close: 0 when taken, 1 when another open file holds it
    // (a recording under way), -1 on failure.
    int TryLock();
    // Gives the lock back before Close.
    void Unlock();
    void Close();

    int Stat(Facts* facts);
    // Reads up to `n` bytes from offset `at`: the count read, less than `n`
    // only at the end of the file, or -1.
    int64_t ReadAt(int64_t at, void* data, size_t n);
    // Writes all `n` bytes at offset `at`. 0 or -1.
    int WriteAt(int64_t at, const void* data, size_t n);
    int Truncate(int64_t size);
    // Makes the file at least `size` bytes long with room on the disk for
    // all of it, so that writing up to there cannot run out of room. 0 or -1.
    int Reserve(int64_t size);
    // Puts what was written on the disk.
    int Sync();
    // Gives the file the permission bits, owner and group in `facts`. 0 or -1.
    int TakeModeOf(const Facts& facts);

    bool IsOpen() const { return m_fd >= 0; }
    bool Writable() const { return m_writable; }
    const std::string& Path() const { return m_path; }
    // The system's error number of the last failure, 0 before any.
    int Error() const { return m_error; }
    // The last failure was a lack of room: the disk (or the user's share of
    // it) is full, or the file reached the largest size this process may write.
    bool OutOfRoom() const;

private:
    int Fail(const char* what);

    int m_fd = -1;
    bool m_writable = false;
    int m_error = 0;
    std::string m_path;
};
