#pragma once

#include <string>

// Receiver of what goes wrong while a packer writes a recording (a recorder
// window).
class AvPackerListener {
public:
    // The file took no more data (disk full, file-size limit, I/O error):
    // nothing more is written, and the owner should stop the recording.
    // `file` is the file's name, `reason` the system's words for the error.
    // Called once per recording, on the packer's thread.
    virtual void OnPackerFailed(const std::string& file, const std::string& reason) = 0;
    // The file was deleted during the recording (its folder removed) and
    // could not be put back: what was recorded is lost, nothing more is
    // written. A listener that does not tell this apart hears of it as a
    // failure. Called at most once per recording, instead of OnPackerFailed.
    virtual void OnPackerLostFile(const std::string& file, const std::string& reason)
    {
        OnPackerFailed(file, reason);
    }

protected:
    ~AvPackerListener() = default;
};
