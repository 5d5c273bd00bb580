#include "ConfigFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Blanks, tabs, CR and LF off both ends.
std::string Trim(const std::string& s)
{
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// A key a line can hold and a lookup find again.
bool IsKey(const std::string& key)
{
    return !key.empty() && key.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos &&
           !IsBlank(key.front()) && !IsBlank(key.back());
}

// A value that reads back as itself from a line of its own.
bool IsValue(const std::string& value)
{
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
           (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
}

} // namespace

ConfigFile::~ConfigFile()
{
    Close();
}

bool ConfigFile::Open(const std::string& path)
{
    Close();
    m_path = path;
    m_error = Error::kNone;
    m_errno = 0;
    m_link = false;
    ReadFile();
    if (m_state != State::kRead) {
        printf("error in opening file!\n");
        return false;
    }
    // The text ends with a line break, so that a line can be added after it.
    if (m_text.empty() || m_text.back() != '\n')
        m_text += '\n';
    return true;
}

bool ConfigFile::Editable() const
{
    return (m_state == State::kRead && !m_link) || m_state == State::kMissing;
}

void ConfigFile::Close()
{
    if (m_state == State::kClosed)
        return;
    Save();
    Discard();
}

void ConfigFile::Discard()
{
    m_text.clear();
    m_text.shrink_to_fit();
    m_dirty = false;
    m_link = false;
    m_state = State::kClosed;
}

bool ConfigFile::Save()
{
    if (!m_dirty)
        return true;
    if (!Editable())
        return Fail(m_link ? Error::kSymlink : Error::kNotRead);
    if (WriteFile() < 0)
        return false;
    m_dirty = false;
    m_state = State::kRead;
    return true;
}

bool ConfigFile::Fail(Error error, int systemError)
{
    m_error = error;
    m_errno = systemError;
    return false;
}

std::string ConfigFile::ErrorText() const
{
    switch (m_error) {
    case Error::kNone: return "no error";
    case Error::kSystem: return strerror(m_errno);
    case Error::kNotRegularFile: return "not a regular file";
    case Error::kFileTooLarge: return "larger than " + std::to_string(kMaxFileSize) + " bytes";
    case Error::kSymlink: return "a symbolic link, which is never written through";
    case Error::kNotRead: return "the file was not read, so it is not replaced";
    case Error::kBadKey: return "not a key a line can hold";
    case Error::kBadValue: return "a line break or blanks at an end of the value";
    case Error::kValueTooLong: return "value longer than " + std::to_string(kMaxValue) + " bytes";
    case Error::kTextTooLarge: return "the file would grow past " + std::to_string(kMaxFileSize) + " bytes";
    }
    return "unknown error";
}

size_t ConfigFile::FindKey(const std::string& key) const
{
    if (!IsKey(key))
        return std::string::npos;
    const size_t k = key.size();
    for (size_t at = m_text.find(key); at != std::string::npos; at = m_text.find(key, at + 1)) {
        if (at != 0 && m_text[at - 1] != '\n')
            continue; // in the middle of a line
        // The whole key: blanks, then "=" or the end of the line.
        size_t end = at + k;
        while (end < m_text.size() && IsBlank(m_text[end]))
            ++end;
        if (end == m_text.size() || m_text[end] == '=' || m_text[end] == '\n' ||
            (m_text[end] == '\r' && (end + 1 == m_text.size() || m_text[end + 1] == '\n')))
            return at;
    }
    return std::string::npos;
}

bool ConfigFile::GetString(const std::string& key, std::string& value) const
{
    const size_t start = FindKey(key);
    if (start == std::string::npos)
        return false;
    size_t end = m_text.find('\n', start);
    if (end == std::string::npos)
        end = m_text.size();
    const size_t eq = m_text.find('=', start);
    if (eq == std::string::npos || eq > end) {
        value.clear(); // a key without "=" has an empty value
        return true;
    }
    value = Trim(m_text.substr(eq + 1, end - eq - 1));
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

bool ConfigFile::SetString(const std::string& key, const std::string& value)
{
    if (m_state == State::kUnusable)
        return Fail(m_readError, m_readErrno);
    if (m_link)
        return Fail(Error::kSymlink);
    if (!Editable())
        return Fail(Error::kNotRead);
    if (!IsKey(key))
        return Fail(Error::kBadKey);
    if (value.size() > kMaxValue)
        return Fail(Error::kValueTooLong);
    if (!IsValue(value))
        return Fail(Error::kBadValue);

    const std::string line = key + "=" + value;
    std::string text = m_text;
    const size_t start = FindKey(key);
    if (start != std::string::npos) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // A line that ends with CR LF keeps its CR: the file's line breaks stay as they were.
        if (end > start && text[end - 1] == '\r')
            --end;
        text.replace(start, end - start, line);
    } else {
        // A new line ends like the text's last line, CR LF or LF.
        const bool crlf = text.size() >= 2 && text[text.size() - 2] == '\r';
        text += line + (crlf ? "\r\n" : "\n");
    }
    if (text.size() > kMaxFileSize)
        return Fail(Error::kTextTooLarge);
    if (text != m_text) {
        m_text.swap(text);
        m_dirty = true;
    }
    return true;
}

bool ConfigFile::SetInt(const std::string& key, int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SetString(key, text);
}
