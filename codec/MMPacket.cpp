#include "MMPacket.h"

#include <cstring>
#include <new>

#include "MMUserMalloc.h"

void MMPacket::Assign(uint8_t* data_, int32_t size_, int64_t pts_, bool owned_)
{
    data = data_;
    size = size_;
    pts = pts_;
    owned = owned_;
}

int MMPacket::CopyFrom(const uint8_t* source, int32_t size_, int64_t pts_)
{
    Release();
    data = nullptr;
    owned = false;
    if (size_ < 0 || (size_ > 0 && !source))
        return -1;
    uint8_t* buffer = allocator ? allocator->Malloc(uint32_t(size_)) : new (std::nothrow) uint8_t[size_];
    if (!buffer)
        return -1;
    if (size_ > 0)
        memcpy(buffer, source, size_t(size_));
    data = buffer;
    owned = true;
    size = size_;
    pts = pts_;
    return 0;
}

void MMPacket::Release()
{
    if (owned && data) {
        if (allocator)
            allocator->Free(data);
        else
            delete[] data;
    }
    data = nullptr;
}
