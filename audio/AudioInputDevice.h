#pragma once

#include <cstddef>
#include <vector>

// Sound sources, handed to a recorder when it is opened and back with every
// block; also the types of the level events.
enum {
    AUDIO_SOURCE_STEREO = 1, // what the computer plays (the stereo mix)
    AUDIO_SOURCE_MIC = 2,    // the microphone
};

// One sound capture device as the system lists it. Every field is a
// NUL-terminated narrow string (UTF-8), never longer than its array.
struct AudioInputDevice {
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 38 characters, upper-case
    // hexadecimal, stable for a device across runs.
    char guid[128];
    char name[256];
    char driver[128];
    // The device records what an output device plays (the stereo mix), as
    // the sound server says; not told by its name.
    bool monitor;
};

// Appends every capture device in the system's order, with an information
// line for each. 0, or -1 with an error line when the system cannot be asked
// (the list then holds what was gathered).
int EnumerateSoundDevices(std::vector<AudioInputDevice>& devices);

// Helpers of the platform layers.

// The identifier of the device the system names `systemName`: a stable hash of
// the name in the brace form above (38 characters and the NUL).
void SoundDeviceGuid(const char* systemName, char guid[39]);

// Copies `src` (null: empty) into `dst` of `size` bytes, always NUL-terminated;
// a text that does not fit is cut before the UTF-8 character that would overrun.
void CopyDeviceText(char* dst, size_t size, const char* src);
