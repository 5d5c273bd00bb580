#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ScreenBackend.h"

// The screen as a source of pictures: the primary screen of an X server
// (ScreenGrabber), or the monitor a Wayland desktop shares with the program
// through its screen cast portal (PortalScreen). Pictures are 4 bytes per
// pixel in the order blue, green, red and an unused byte, rows from the top
// down with no gap, in the source's own pixels: Width() x Height() is the size
// of the pictures it gives, which is what capture rectangles are measured in.
//
// Open, Close, IsCurrent and the settings run on the window thread (a source
// may ask the user there, running the thread's events while it waits);
// CopyScreen, CopyRect and LostReason also from the capture timer's thread
// while the source is open.
class ScreenSource {
public:
    // Why the last Open failed, or that the screen stopped being shared.
    enum class Failure {
        kNone,
        kUnavailable,       // nothing provides the screen (no X server, no screen cast portal)
        kNoSharedMemory,    // the X server shares no memory with the program (no MIT-SHM, a remote display)
        kColourDepth,       // the screen is not 24/32-bit true colour; the figure is its depth in bits
        kSharedMemoryLimit, // the system's shared memory limits refuse a segment of the screen's size;
                            // the figure is its size in bytes
        kRefused,           // the user did not allow the screen to be shared
        kFailed,            // anything else; the log says what
        kEnded,             // an open source whose sharing was ended by the desktop or the user
    };

    virtual ~ScreenSource() = default;

    // Makes the screen readable at `bitsPerPixel` (32). 0, or -1 with the
    // cause in the log and in LastFailure(). An open source is brought up to
    // date: reopened, or kept where it still delivers.
    virtual int Open(int32_t bitsPerPixel) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Whether the open source still delivers the screen as it is now (same
    // size and place); when not, Open brings it up to date.
    virtual bool IsCurrent() const = 0;

    // Copies the whole picture (PictureBytes() bytes). PictureBytes(), or -1
    // when the source is closed or the screen could not be read.
    virtual int CopyScreen(uint8_t* destination) = 0;
    // Copies the rectangle row by row, 4 bytes per pixel, rows following each
    // other with no gap. 0, or -1 when the source is closed, the rectangle
    // does not lie inside the picture or the screen could not be read.
    virtual int CopyRect(uint8_t* destination, int32_t x, int32_t y, int32_t w, int32_t h) = 0;

    // The screen's place on the whole desktop (for drawing the pointer), and
    // the pictures' size.
    virtual int32_t Left() const = 0;
    virtual int32_t Top() const = 0;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    virtual int32_t PictureBytes() const = 0;

    // Whether the program draws the mouse pointer into the pictures itself:
    // an X server's mirror shows none. Not where the compositor draws it
    // into the pictures, nor where the program cannot know where it is.
    virtual bool NeedsPointerOverlay() const = 0;
    // Why the screen can no longer be read, in English, for the log.
    virtual std::string LostReason() const = 0;
    virtual Failure LastFailure() const = 0;
    // The figure the last failure is about, for telling the user (see
    // Failure); 0 where it has none.
    virtual uint64_t LastFailureFigure() const { return 0; }

    // What lets a source that asks the user share the screen again without
    // asking (the screen cast portal's restore token); empty where there is
    // none. Set before Open; after it, RestoreToken() holds the one to keep.
    virtual void SetRestoreToken(const std::string& token) { (void)token; }
    virtual std::string RestoreToken() const { return std::string(); }
};

// A closed source of the given kind.
std::unique_ptr<ScreenSource> MakeScreenSource(ScreenBackend backend);
