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

protected:
    ~AvPackerListener() = default;
};
