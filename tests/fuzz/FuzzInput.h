#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Reads little-endian fields from the front of a fuzzer's input; a field past
// the end reads as zero. What is left after the fields is the payload.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t U8() { return uint8_t(Take(1)); }
    uint16_t U16() { return uint16_t(Take(2)); }
    int16_t I16() { return int16_t(Take(2)); }
    uint32_t U32() { return uint32_t(Take(4)); }

    const uint8_t* Rest() const { return m_data + m_pos; }
    size_t RestSize() const { return m_size - m_pos; }

private:
    uint64_t Take(size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i, ++m_pos)
            if (m_pos < m_size)
                v |= uint64_t(m_data[m_pos]) << (8 * i);
        if (m_pos > m_size)
            m_pos = m_size;
        return v;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A copy of some bytes that ends right before an inaccessible page, so that
// code built without the sanitizers (FFmpeg's) faults when it reads past the
// end instead of reading unnoticed.
class GuardedBuffer {
public:
    GuardedBuffer(const uint8_t* data, size_t size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t pages = (size + page - 1) / page;
        m_length = (pages + 1) * page;
        void* map = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            m_map = nullptr;
            return;
        }
        m_map = static_cast<uint8_t*>(map);
        mprotect(m_map + pages * page, page, PROT_NONE);
        m_data = m_map + pages * page - size;
        if (size)
            memcpy(m_data, data, size);
    }
    ~GuardedBuffer()
    {
        if (m_map)
            munmap(m_map, m_length);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Null when no memory could be mapped.
    uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_map = nullptr;
    uint8_t* m_data = nullptr;
    size_t m_length = 0;
};

// Writes a fuzzer's input to the file `path`. true when it was all written.
inline bool WriteFuzzFile(const char* path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}
