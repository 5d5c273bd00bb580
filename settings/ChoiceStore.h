#pragma once

#include <string>
#include <utility>
#include <vector>

// The choices a user makes in the windows (frame rate, capture mode, output
// size, region, outline, sound inputs), kept in the settings file beside
// "video.folder" so that the next start offers them again. A window reads its
// choices when it is made and writes them when the user changes one. Only the
// program sets a store up: a window made without one (a test of the window
// alone) starts from its defaults and writes nothing.
class ChoiceStore {
public:
    // Keeps the choices in the settings file `path`.
    explicit ChoiceStore(std::string path);
    ChoiceStore(const ChoiceStore&) = delete;
    ChoiceStore& operator=(const ChoiceStore&) = delete;

    // The value of `key`; "" when the file or the key is not there, or the
    // file cannot be read (a window then takes its default).
    std::string Get(const std::string& key) const;
    // Writes every key=value pair of `values` into the file at once, changing
    // only those lines (or adding them); the other lines stay as they are.
    // 0, or -1 with the cause in the log and the file as it was.
    int Set(const std::vector<std::pair<std::string, std::string>>& values);

private:
    std::string m_path;
};

// The program's store, set by start-up; null where no choices are kept.
extern ChoiceStore* g_choices;
