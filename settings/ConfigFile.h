#pragma once

#include <cstdint>
#include <string>

// A small key=value settings file, read whole into a fixed buffer, looked up
// and edited in place, and written back on Close only when something changed.
// A key counts only at the start of a line and matches as a prefix of it.
class ConfigFile {
public:
    static constexpr size_t kMaxLine = 255; // "key=value" without the line break

    ConfigFile() = default;
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Allocates `capacity` bytes and reads the file into them. False when the
    // buffer cannot be had or the file cannot be opened (the object then holds
    // an empty text that edits and Close can still turn into a new file).
    bool Open(const std::string& path, uint32_t capacity);
    void Close();
    bool Save();

    bool GetString(const std::string& key, std::string& value) const;
    std::string GetString(const std::string& key, const std::string& defaultValue) const;
    bool GetInt(const std::string& key, int& value) const;
    // The default is taken by const reference so that a plain int variable
    // picks the other form.
    int GetInt(const std::string& key, const int& defaultValue) const;
    // Replaces the first line that starts with `key`, or appends one; the line
    // keeps the CR LF or LF ending that the text uses there. An edit
    // longer than kMaxLine, one that would leave the buffer no room for a
    // further line break and the terminator (a saved file must be read whole
    // again), or one on a file that was too large to read whole is refused:
    // the text stays as it was.
    void SetString(const std::string& key, const std::string& value);
    void SetInt(const std::string& key, int value);

private:
    // Offset of the first line that starts with `key`, or -1.
    long FindKey(const std::string& key) const;
    static std::string Trim(const std::string& s);

    std::string m_path;
    char* m_text = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    bool m_dirty = false;
    bool m_cut = false; // the file did not fit: it is never written back
};
