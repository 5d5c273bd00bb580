#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
