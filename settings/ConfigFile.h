#pragma once

#include <cstddef>
#include <string>

// The settings file: "key=value" lines, read whole, looked up and edited in
// memory, and written back by Save (and Close) only when something changed.
//
// A key counts only where it begins a line, and only as a whole: the line
// "video.folder = /x/" holds the key "video.folder", the line
// "video.folders_old=/y/" does not. Blanks and tabs may stand between the key
// and "="; a line holding the key and no "=" has an empty value. A value is the
// rest of the line after the first "=", without blanks, tabs and CR at either
// end. Where several lines hold a key, the first counts, for reading and for
// writing. Every line no lookup asks for (comments, blank lines, keys the
// program does not know, any bytes) is written back as it was read, and so are
// the line breaks (CR LF or LF).
//
// Several edits can be made and saved at once:
//   ConfigFile config;
//   config.Open(path);
//   if (config.Editable() && config.SetString("a", x) && config.SetInt("b", n) && config.Save()) ...
class ConfigFile {
public:
    // A larger file is refused, and no edit grows the text past it, so that
    // everything the program writes is read again.
    static constexpr size_t kMaxFileSize = 1024 * 1024;
    // The longest value: a path the system takes (PATH_MAX).
    static constexpr size_t kMaxValue = 4096;

    // Why the last Open, SetString/SetInt or Save failed.
    enum class Error {
        kNone,
        kSystem,         // a system call failed: SystemError() holds its errno
        kNotRegularFile, // the path names a folder, a FIFO, a device or a socket
        kFileTooLarge,   // the file holds more than kMaxFileSize bytes
        kSymlink,        // the path is a symbolic link: read through, never written
        kNotRead,        // an edit of a file that exists but was not read
        kBadKey,         // empty, or holding "=" or a line break, or blanks at an end
        kBadValue,       // holds a line break or NUL, or blanks at an end (they would not read back)
        kValueTooLong,   // longer than kMaxValue bytes
        kTextTooLarge,   // the edit would grow the text past kMaxFileSize
    };

    ConfigFile() = default;
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Reads the file `path` whole, without waiting on it (a FIFO in its place
    // is refused, not waited for). true when it was read. false when it is not
    // there: the object then holds an empty text that edits and Save turn into
    // a new file. false too when it cannot be used (not a regular file,
    // unreadable, too large, a symbolic link that leads nowhere): Error() says
    // why and the log has a line; the text is empty and edits are refused, so
    // that a file that was not read is never replaced. A symbolic link to a
    // regular file is read, but edits are refused (kSymlink).
    // Prints "error in opening file!" on standard output whenever it is false.
    bool Open(const std::string& path);
    // Whether edits can be made and saved: the file was read, or is not there.
    bool Editable() const;
    // Saves (its result ignored) and forgets the text.
    void Close();
    // Forgets the text and every edit not saved yet: nothing is written.
    void Discard();
    // Writes the text when an edit changed it: into a new file beside the old
    // one, flushed to the disk, then renamed over it, with the old file's
    // permission bits (a new file gets 0666 less the umask). true when written
    // or nothing changed. false when it could not be written, with the file
    // as it was, no other file left behind and the edits still pending; the
    // log has a line. A symbolic link is never written through (kSymlink).
    bool Save();

    bool GetString(const std::string& key, std::string& value) const;
    std::string GetString(const std::string& key, const std::string& defaultValue) const;
    bool GetInt(const std::string& key, int& value) const;
    // The default is taken by const reference so that a plain int variable
    // picks the other form.
    int GetInt(const std::string& key, const int& defaultValue) const;
    // Replaces the first line that holds `key` by "key=value", or appends that
    // line; the line keeps the CR LF or LF ending that the text uses there.
    // true when the edit was made: what GetString gives for the key is then
    // `value` exactly. false, with the text as it was, when the object is not
    // Editable, the key or the value is not one the file can hold, or the text
    // would grow past kMaxFileSize.
    bool SetString(const std::string& key, const std::string& value);
    bool SetInt(const std::string& key, int value);

    Error LastError() const { return m_error; }
    int SystemError() const { return m_errno; }
    // The cause of the last failure in English, for log lines.
    std::string ErrorText() const;

private:
    enum class State { kClosed, kRead, kMissing, kUnusable };

    // Offset of the first line that holds `key`, or std::string::npos.
    size_t FindKey(const std::string& key) const;
    bool Fail(Error error, int systemError = 0);

    // The file system side (ConfigFile_posix.cpp). ReadFile reads m_path into
    // m_text and sets m_state and m_link, or m_readError and m_readErrno (and
    // the last error) when the file cannot be used; WriteFile writes m_text
    // over m_path and returns 0, or -1 with the last error set.
    void ReadFile();
    int WriteFile();

    std::string m_path;
    std::string m_text;
    State m_state = State::kClosed;
    bool m_link = false; // m_path is a symbolic link: read through it, never written
    bool m_dirty = false;
    Error m_readError = Error::kNone; // why Open could not use the file
    int m_readErrno = 0;
    Error m_error = Error::kNone;
    int m_errno = 0;
};
