#include "ConfigFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

ConfigFile::~ConfigFile()
{
    Close();
}

bool ConfigFile::Open(const std::string& path, uint32_t capacity)
{
    Close();
    m_cut = false;
    if (capacity < 2)
        return false; // no room for a line break and the terminator
    m_capacity = capacity;
    m_text = new (std::nothrow) char[capacity];
    if (!m_text)
        return false;
    m_path = path;
    m_text[0] = 0;
    m_length = 0;
    m_dirty = false;

    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        printf("error in opening file!\n");
        return false;
    }
    // Keep room for a final line break and the terminator.
    const size_t room = capacity - 2;
    size_t n = fread(m_text, 1, room, f);
    if (n == room && fgetc(f) != EOF)
        m_cut = true;
    fclose(f);
    if (n == 0 || m_text[n - 1] != '\n')
        m_text[n++] = '\n';
    m_text[n] = 0;
    m_length = static_cast<uint32_t>(n);
    return true;
}

void ConfigFile::Close()
{
    if (!m_text)
        return;
    Save();
    delete[] m_text;
    m_text = nullptr;
}

bool ConfigFile::Save()
{
    if (!m_dirty)
        return true;
    if (!m_text)
        return false;
    FILE* f = fopen(m_path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = fwrite(m_text, 1, m_length, f) == m_length;
    if (fclose(f) != 0 || !ok)
        return false;
    m_dirty = false;
    return true;
}

long ConfigFile::FindKey(const std::string& key) const
{
    if (!m_text || key.empty())
        return -1;
    const size_t k = key.size();
    size_t pos = 0;
    // The text may hold stray NUL bytes: search by length, never by terminator.
    while (pos + k <= m_length) {
        const void* hit = memmem(m_text + pos, m_length - pos, key.data(), k);
        if (!hit)
            return -1;
        const size_t at = static_cast<const char*>(hit) - m_text;
        if (at == 0 || m_text[at - 1] == '\n')
            return static_cast<long>(at);
        pos = at + 1;
    }
    return -1;
}

std::string ConfigFile::Trim(const std::string& s)
{
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool ConfigFile::GetString(const std::string& key, std::string& value) const
{
    const long start = FindKey(key);
    if (start < 0)
        return false;
    const char* line = m_text + start;
    const size_t rest = m_length - static_cast<size_t>(start);
    const char* lf = static_cast<const char*>(memchr(line, '\n', rest));
    const size_t lineLength = lf ? static_cast<size_t>(lf - line) : rest;
    const char* eq = static_cast<const char*>(memchr(line, '=', lineLength));
    if (!eq) {
        value.clear(); // a key without "=" has an empty value
        return true;
    }
    value = Trim(std::string(eq + 1, line + lineLength));
    return true;
}

std::string ConfigFile::GetString(const std::string& key, const std::string& defaultValue) const
{
    std::string value;
    return GetString(key, value) ? value : defaultValue;
}

bool ConfigFile::GetInt(const std::string& key, int& value) const
{
    std::string text;
    if (!GetString(key, text))
        return false;
    value = atoi(text.c_str());
    return true;
}

int ConfigFile::GetInt(const std::string& key, const int& defaultValue) const
{
    std::string text;
    int value = 0;
    if (!GetString(key, text) || sscanf(text.c_str(), "%d", &value) != 1)
        return defaultValue;
    return value;
}

void ConfigFile::SetString(const std::string& key, const std::string& value)
{
    if (!m_text || m_cut)
        return;
    // Edits keep the text within what Open reads whole (room for a line
    // break and the terminator), so that a saved file can be edited again.
    const std::string line = key + "=" + value;
    if (line.size() > kMaxLine || line.find('\n') != std::string::npos)
        return;

    const long start = FindKey(key);
    if (start >= 0) {
        char* old = m_text + start;
        const size_t rest = m_length - static_cast<size_t>(start);
        const char* lf = static_cast<const char*>(memchr(old, '\n', rest));
        size_t oldLength = lf ? static_cast<size_t>(lf - old) : rest;
        // A line that ends with CR LF keeps its CR: the file's line breaks stay as they were.
        if (oldLength > 0 && old[oldLength - 1] == '\r')
            --oldLength;
        const size_t newTotal = m_length - oldLength + line.size();
        if (newTotal + 2 > m_capacity)
            return;
        // Move the tail (from the old line's LF through the NUL) behind the new line.
        memmove(old + line.size(), old + oldLength, rest - oldLength + 1);
        memcpy(old, line.data(), line.size());
        m_length = static_cast<uint32_t>(newTotal);
    } else {
        // A new line ends like the text's last line, CR LF or LF.
        const bool crlf = m_length >= 2 && m_text[m_length - 2] == '\r';
        const std::string added = line + (crlf ? "\r\n" : "\n");
        const size_t newTotal = m_length + added.size();
        if (newTotal + 2 > m_capacity)
            return;
        memcpy(m_text + m_length, added.data(), added.size());
        m_text[newTotal] = 0;
        m_length = static_cast<uint32_t>(newTotal);
    }
    m_dirty = true;
}

void ConfigFile::SetInt(const std::string& key, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    SetString(key, text);
}
