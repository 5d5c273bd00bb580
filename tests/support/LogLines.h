#pragma once

// The program log's lines collected in memory, for tests that check what was
// logged.

#include <string>
#include <vector>

// Collects every line of the program log (level and text) while it lives,
// from any thread. One at a time: the log has one callback.
class LogLines {
public:
    LogLines();
    ~LogLines();

    // The texts of exactly `level` (LOG_ERROR, LOG_INFO, …), in order.
    std::vector<std::string> At(int level) const;
    // The texts of at most `level` (LOG_ERROR: errors only) holding `needle`.
    std::vector<std::string> Find(int level, const char* needle = "") const;
    bool Has(int level, const char* needle) const { return !Find(level, needle).empty(); }
    // How many lines of exactly `level` are exactly `text`.
    int Count(int level, const std::string& text) const;
    // The texts of at most `level` joined, "" when there are none: for
    // checking that nothing went wrong, and for failure messages.
    std::string Text(int level) const;
    void Clear();

    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
};
