#pragma once

#include <cstdint>
#include <string>

// The file one recording is written into, held open from its creation to its
// end.
//
// - It is always a new file: creation fails when anything (a file, a folder,
//   a symbolic link, even a dangling one) already has the name, so a
//   recording never overwrites nor writes through a link.
// - It is locked (an advisory, exclusive lock) while it is open, so that
//   another program, or the start-up repair, can tell it is being written.
// - It keeps disk space reserved beyond its end, so that the end of the
//   recording (the index and the sizes in the header) always fits even when
//   the disk fills up or the file reaches the process's file-size limit.
// - When its name disappears while it is open (its folder was deleted), it can
//   be put back under its name, with everything written so far.
//
// Errors are the system's error numbers (errno values), read with Error().
// Not thread-safe: one thread writes the file.
class RecordingFile {
public:
    // Space kept allocated beyond what is needed, so that it is not asked for
    // on every write: on a full disk, at most this much of it is not used.
    static constexpr int64_t kReserveStep = 1024 * 1024;

    RecordingFile() = default;
    // Closes the file (as Close).
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates `path` as a new, empty file and locks it. 0; or -1 with the
    // cause in Error() (EEXIST when the name is taken).
    int Create(const std::string& path);
    // Writes `size` bytes at the current position, which moves past them.
    // 0; or -1 with the cause in Error().
    int Write(const uint8_t* data, int size);
    // Moves the position as fseek would (SEEK_SET, SEEK_CUR, SEEK_END): the
    // new position, or -1 with the cause in Error().
    int64_t Seek(int64_t offset, int whence);
    // The file's size, or -1 with the cause in Error().
    int64_t Size();

    // Makes sure the disk space of the file up to `end` is the file's own, so
    // that writing up to there cannot fail for lack of room; more is taken at
    // once when there is room (kReserveStep). 0; or -1 with the cause in
    // Error(): ENOSPC when the disk has no room, EFBIG when `end` lies beyond
    // the process's file-size limit. A file system that cannot reserve space
    // is asked for its free room instead (logged once).
    int Reserve(int64_t end);
    // The end of the space reserved so far.
    int64_t Reserved() const { return m_reserved; }

    // Whether the file still has a name: 1 when it has, 0 when it has none
    // (the file or its folder was deleted), -1 when that cannot be told.
    int Linked();
    // Gives the file back its name after it lost it: makes its folder again,
    // creates the file anew under its name with everything written so far,
    // and goes on in that one. 0; or -1 with the cause in Error() (the file
    // is then unchanged, still without a name).
    int Restore();

    // Gives back the space reserved beyond the end, unlocks and closes the
    // file. 0; or -1 with the cause in Error(). Nothing when not open.
    int Close();
    // Closes the file and removes it, provided its name still leads to it.
    void Discard();

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    int Error() const { return m_error; }

private:
    // Sets Error() from errno and returns -1.
    int Failed();

    std::string m_path;
    int m_fd = -1;
    int64_t m_position = 0;
    int64_t m_reserved = 0;
    bool m_roomOnly = false; // the file system reserves no space: only its room is checked
    int m_error = 0;
};
