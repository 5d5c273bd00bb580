#pragma once

#include <string>

// Receiver of the commands the running instance takes from the command line
// (through CommandServer): the program's mode window.
class CommandListener {
public:
    // Carries out `command` ("start", "stop", "toggle", "show", or anything
    // a client sent) on the window thread and returns the answer line: a
    // status word and, where there is one, the recording's file.
    virtual std::string OnCommand(const std::string& command) = 0;

protected:
    ~CommandListener() = default;
};
