#pragma once

class MMPacket;

// Receives the captured pictures, on the capture timer's thread. The record is
// the caller's temporary: the listener copies it and takes over its buffer,
// which it must give back through MMPacket::Release in the end.
class ScreenCapListener {
public:
    virtual int OnScreenFrame(MMPacket* frame) = 0;
    // Called once, on the timer's thread, when the screen can no longer be
    // read (it changed size, or the grab keeps failing): no picture follows.
    // `reason` says why, in English.
    virtual void OnCaptureFailed(const char* reason) { (void)reason; }

protected:
    ~ScreenCapListener() = default;
};
