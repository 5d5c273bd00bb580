#pragma once

#include <cstdint>
#include <new>

// Where a media buffer comes from and goes back to. The default gives plain
// heap arrays; the frame pool overrides both operations.
class MMUserMalloc {
public:
    virtual uint8_t* Malloc(uint32_t size);
    // A null pointer is ignored.
    virtual void Free(uint8_t* data);

protected:
    ~MMUserMalloc() = default;
};

inline uint8_t* MMUserMalloc::Malloc(uint32_t size)
{
    return new (std::nothrow) uint8_t[size];
}

inline void MMUserMalloc::Free(uint8_t* data)
{
    delete[] data;
}
