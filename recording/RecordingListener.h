#pragma once

#include <string>

// What ended a recording against its owner's will.
enum class RecordingFault {
    kFile,     // the file takes no more data (disk full, size limit, I/O error); it keeps what was written
    kFileLost, // the file was deleted during the recording and could not be put back: it is lost
    kSource,   // a source stopped delivering (the screen changed or cannot be read)
};

// Receiver of what ends a recording against its owner's will (a recorder
// window).
class RecordingListener {
public:
    // Called at most once per recording, on whichever thread found the
    // fault (a packer, capture or timer thread): the owner should stop the
    // recording and tell the user. `file` is the recording's file, `reason`
    // the cause in the system's words.
    virtual void OnRecordingFailed(RecordingFault fault, const std::string& file, const std::string& reason) = 0;

protected:
    ~RecordingListener() = default;
};
