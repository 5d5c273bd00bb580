#pragma once

#include <cstdint>
#include <vector>

// A four-character chunk id as a file holds it, read as a little-endian number.
constexpr uint32_t AviFourcc(const char (&s)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8
           | static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16
           | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// The bytes AVI files are made of: a RIFF chunk is a four-character id, a
// little-endian 32-bit size and that many bytes, padded to an even length; a
// list ("RIFF", "LIST") begins its bytes with a four-character type.
class AviChunk {
public:
    static constexpr uint32_t kRiff = AviFourcc("RIFF");
    static constexpr uint32_t kList = AviFourcc("LIST");
    static constexpr uint32_t kAvi = AviFourcc("AVI ");
    static constexpr uint32_t kAvix = AviFourcc("AVIX"); // the RIFF chunks after the first (OpenDML)
    static constexpr uint32_t kHdrl = AviFourcc("hdrl");
    static constexpr uint32_t kAvih = AviFourcc("avih");
    static constexpr uint32_t kStrl = AviFourcc("strl");
    static constexpr uint32_t kStrh = AviFourcc("strh");
    static constexpr uint32_t kStrf = AviFourcc("strf");
    static constexpr uint32_t kIndx = AviFourcc("indx");
    static constexpr uint32_t kJunk = AviFourcc("JUNK");
    static constexpr uint32_t kOdml = AviFourcc("odml");
    static constexpr uint32_t kDmlh = AviFourcc("dmlh");
    static constexpr uint32_t kMovi = AviFourcc("movi");
    static constexpr uint32_t kRec = AviFourcc("rec ");
    static constexpr uint32_t kIdx1 = AviFourcc("idx1");
    static constexpr uint32_t kVids = AviFourcc("vids");

    // Flags of an "idx1" entry.
    static constexpr uint32_t kKeyFrame = 0x10; // AVIIF_KEYFRAME
    static constexpr uint32_t kNoTime = 0x100; // AVIIF_NO_TIME: a palette change, no picture of its own
    // In the size of an OpenDML index entry: not a key frame.
    static constexpr uint32_t kNotKey = 0x80000000;
    static constexpr int64_t kIndexEntry = 16; // bytes of an "idx1" entry

    static uint32_t Le32(const unsigned char* p)
    {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
               | static_cast<uint32_t>(p[3]) << 24;
    }
    static uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static void Put32(std::vector<unsigned char>& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    static void Put64(std::vector<unsigned char>& out, uint64_t v)
    {
        Put32(out, static_cast<uint32_t>(v));
        Put32(out, static_cast<uint32_t>(v >> 32));
    }
    // An id made of printable characters, as every chunk's is.
    static bool Printable(uint32_t id)
    {
        for (int i = 0; i < 4; ++i) {
            const unsigned c = (id >> (8 * i)) & 0xff;
            if (c < 0x20 || c > 0x7e)
                return false;
        }
        return true;
    }
};
