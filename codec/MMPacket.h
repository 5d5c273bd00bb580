#pragma once

#include <cstdint>

class MMUserMalloc;

// One raw picture or sound block on its way to the packer. A plain value:
// copying a record does not copy the buffer, and exactly one copy is
// responsible for it at any time.
class MMPacket {
public:
    // What a record carries.
    enum Kind : int32_t {
        kNone = -1,
        kPicture = 0,
        kSound = 1,
    };

    MMPacket() = default;

    // Sets the four fields; nothing is copied.
    void Assign(uint8_t* data, int32_t size, int64_t pts, bool owned);
    // Takes a buffer of `size` bytes from the allocator (the heap when none is
    // set) and copies `source` into it; the record then owns it. A buffer the
    // record already owned is released first. -1 when no buffer could be had
    // (the record is then empty) or `size` is negative.
    int CopyFrom(const uint8_t* source, int32_t size, int64_t pts);
    // Gives an owned buffer back to where it came from; the record is then empty.
    void Release();
    bool IsEmpty() const { return data == nullptr; }

    uint8_t* data = nullptr;
    int32_t size = 0;
    bool owned = false;
    int32_t type = kNone; // a Kind
    int64_t pts = 0;
    MMUserMalloc* allocator = nullptr; // null: the heap (array new/delete)
};
