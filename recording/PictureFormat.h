#pragma once

#include <cstdint>

// The pictures a source delivers: size, bits per pixel and compression code
// (0 for uncompressed BGR(X), otherwise a four-character code), top row first,
// rows packed without gaps.
struct PictureFormat {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    uint32_t compression = 0;

    // Bytes of one picture; 0 for an empty or negative size.
    int64_t Bytes() const
    {
        if (width <= 0 || height <= 0 || bitsPerPixel <= 0)
            return 0;
        return int64_t(width) * height * bitsPerPixel / 8;
    }
};
