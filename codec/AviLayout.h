#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RepairFile;

// How an AVI recording is laid out on the disk, as far as it is whole: its
// RIFF chunks, the header fields a writer fills in when it finishes the
// file, the packets of each stream, and where the last whole chunk ends.
//
// A file of the OpenDML kind is a row of RIFF chunks, the first of type
// "AVI " (header list, movi list of packets, "idx1" index), the others
// "AVIX" (a movi list ending with an "ix##" index per stream, listed in the
// stream's super index in the header). The writer fills in each chunk's size
// once it is complete, the lengths in the header at the very end.
class AviLayout {
public:
    // Results besides 0, 1 and -1.
    static constexpr int kCancelled = -2;

    // What the header says of one stream, and its packets.
    struct Stream {
        bool video = false;
        bool mpeg4 = false; // its key pictures are told by their coding type
        uint32_t scale = 0;
        uint32_t rate = 0;
        uint32_t sampleSize = 0;
        int64_t lengthAt = -1; // where the header gives its length
        // Its OpenDML super index ("indx", or "JUNK" until the file grows past
        // its first RIFF chunk), where there is one.
        int64_t indxAt = -1;
        uint32_t indxId = 0;
        uint32_t indxLength = 0;
        uint32_t indxEntries = 0;
        // Packets and bytes in the whole file, and in the last RIFF chunk.
        int64_t packets = 0;
        int64_t bytes = 0;
        int64_t lastPackets = 0;
        int64_t lastBytes = 0;
    };

    // One chunk of the last RIFF chunk's movi list.
    struct Entry {
        uint32_t id;
        uint32_t flags; // as in "idx1"
        int64_t at; // its header
        uint32_t size;
        size_t stream;
    };

    // 0 when the RIFF chunks of `file` (`size` bytes) end exactly at its end
    // (a last pad byte may be missing): a finished file. 1 when they do not,
    // -1 when it is no AVI file or cannot be read, kCancelled.
    static int Check(RepairFile& file, int64_t size, const std::atomic<bool>* cancel);

    // Reads the layout of `file`, `bytes` long: 0; -1 with the reason in
    // `why`; kCancelled.
    int Read(RepairFile& file, int64_t bytes, const std::atomic<bool>* cancel, std::string* why);

    int64_t Packets() const;
    // Pictures of the longest picture stream.
    int64_t Pictures() const;
    double Seconds() const;
    // A stream's length as its header gives it: packets, or samples when
    // they have a fixed size.
    static int64_t Length(const Stream& s) { return s.sampleSize ? s.bytes / s.sampleSize : s.packets; }

    int64_t fileSize = 0;
    int state = 0; // 0 finished, 1 unfinished
    int riffs = 0; // RIFF chunks kept
    int64_t dataEnd = 0; // end of the last whole chunk, with its pad byte
    int64_t riffAt = 0; // the last RIFF chunk kept
    bool riffOpen = false; // its size does not say where it ends
    int64_t firstMoviAt = -1; // the movi list of the first RIFF chunk
    int64_t moviAt = -1; // the movi list of the last
    bool moviOpen = false;
    bool hasIdx1 = false; // the last (first and only) RIFF chunk has its index already
    int64_t avihFramesAt = -1;
    int64_t odmlAt = -1;
    uint32_t odmlId = 0;
    std::vector<Stream> streams;
    std::vector<Entry> entries;

private:
    int ReadHeader(int64_t end, std::string* why);
    void ReadHeaderList(int64_t at, int64_t end);
    void ReadStreamList(int64_t at, int64_t end);
    int64_t MoviOf(int64_t riffAt, int64_t riffEnd, uint32_t* length);
    int WalkMovi(int64_t at, int64_t end, bool last, int64_t* reached, bool inGroup = false);
    bool KeyPicture(int64_t data, uint32_t size);

    RepairFile* m_file = nullptr; // while Read runs
    const std::atomic<bool>* m_cancel = nullptr;
};
