#include "AudioInputDevice.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// FNV-1a over the bytes of `text`, from `basis`.
uint64_t Fnv1a(const char* text, uint64_t basis)
{
    uint64_t h = basis;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ULL;
    }
    return h;
}
} // namespace

void SoundDeviceGuid(const char* systemName, char guid[39])
{
    const char* name = systemName ? systemName : "";
    // Two independent 64-bit hashes make the 128 bits of the identifier.
    const uint64_t hi = Fnv1a(name, 0xcbf29ce484222325ULL);
    const uint64_t lo = Fnv1a(name, 0x84222325cbf29ce4ULL ^ hi);
    snprintf(guid, 39, "{%08X-%04X-%04X-%04X-%012llX}", unsigned(hi >> 32), unsigned((hi >> 16) & 0xffff),
             unsigned(hi & 0xffff), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
}

void CopyDeviceText(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return;
    if (!src)
        src = "";
    size_t len = strlen(src);
    if (len >= size) {
        len = size - 1;
        // src[len] is the first byte left out: when it continues a character,
        // that character is left out whole.
        while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xC0) == 0x80)
            --len;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}
