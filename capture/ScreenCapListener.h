#pragma once

class MMPacket;

// Receives the captured pictures, on the capture timer's thread. The record is
// the caller's temporary: the listener copies it and takes over its buffer,
// which it must give back through MMPacket::Release in the end.
class ScreenCapListener {
public:
    virtual int OnScreenFrame(MMPacket* frame) = 0;

protected:
    ~ScreenCapListener() = default;
};
