#include "SoundMixer.h"

#include <algorithm>
#include <cstring>

#include "OS_Log.h"

SoundMixer::~SoundMixer()
{
    Reset();
}

int SoundMixer::Init(int frames_)
{
    Reset();
    if (frames_ < 1 || frames_ > kMaxFrames) {
        LogError(&g_log, "sound mixer: bad block size %d\n", frames_);
        frames = 0;
        return -1;
    }
    frames = frames_;
    return 0;
}

void SoundMixer::MarkActive(int id)
{
    if (id > 0 && id < kSources)
        sourceSlots[id].active = true;
}

int SoundMixer::Queued(int id) const
{
    if (id <= 0 || id >= kSources)
        return 0;
    return int(sourceSlots[id].queue.size());
}

int SoundMixer::Mix(int id, MMPacket& block, int16_t* out, int64_t* outCaptureUs)
{
    MMPacket record = block;
    block.owned = false;
    if (id <= 0 || id >= kSources) {
        LogError(&g_log, "sound mixer: no source %d, block dropped\n", id);
        record.Release();
        return -1;
    }
    if (frames == 0 || !record.data || record.size != frames * 4 || !out) {
        LogError(&g_log, "sound mixer: block of %d bytes from source %d dropped (expected %d)\n", record.size, id,
                 frames * 4);
        record.Release();
        return -1;
    }
    Slot& slot = sourceSlots[id];
    if (slot.owed > 0 && slot.heard) {
        // The blocks the source left out itself (its stamps jumped ahead)
        // are those that went out as silence; any other block of a silenced
        // moment is late, and mixed now it would pair with a later block of
        // the other source. The stamps of one source are compared only with
        // each other: the two sources' stamps may lie apart.
        const int64_t blockUs = int64_t(frames) * 1000000 / kSampleRate;
        const int64_t left = blockUs > 0 ? (record.pts - slot.lastPts - blockUs / 2) / blockUs : 0;
        slot.owed -= left > 0 ? (left < slot.owed ? left : slot.owed) : 0;
        if (slot.owed > 0) {
            --slot.owed;
            slot.lastPts = record.pts;
            LogDebug(&g_log, "sound mixer: a late block of source %d dropped, its time went out as silence\n", id);
            record.Release();
            return 0;
        }
    }
    slot.owed = 0;
    slot.heard = true;
    slot.lastPts = record.pts;
    slot.queue.push_back(record);

    bool complete = true;
    bool any = false;
    for (const Slot& s : sourceSlots) {
        if (!s.active)
            continue;
        if (s.queue.empty())
            complete = false;
        else
            any = true;
    }
    int result = 0;
    if (any && (complete || (slot.active && int(slot.queue.size()) > kQueueCap))) {
        if (!complete)
            LogDebug(&g_log, "sound mixer: a source is late, mixed as silence\n");
        MixOut(out, outCaptureUs);
        result = 1;
    }
    // Only a source that does not take part can still be over the cap here.
    while (int(slot.queue.size()) > kQueueCap) {
        LogDebug(&g_log, "sound mixer: queue of source %d full, oldest block dropped\n", id);
        slot.queue.front().Release();
        slot.queue.pop_front();
    }
    return result;
}

void SoundMixer::MixOut(int16_t* out, int64_t* outCaptureUs)
{
    const int count = frames * 2;
    memset(out, 0, size_t(count) * sizeof(int16_t));
    bool stamped = false;
    for (Slot& s : sourceSlots) {
        if (s.active && s.queue.empty())
            ++s.owed;
        if (!s.active || s.queue.empty())
            continue;
        MMPacket record = s.queue.front();
        s.queue.pop_front();
        if (!stamped && outCaptureUs) {
            *outCaptureUs = record.pts;
            stamped = true;
        }
        int16_t sample;
        for (int j = 0; j < count; j++) {
            memcpy(&sample, record.data + size_t(j) * 2, 2); // records need not be aligned
            out[j] = int16_t(std::clamp(int(out[j]) + int(sample), -32768, 32767));
        }
        record.Release();
    }
}

void SoundMixer::Reset()
{
    for (Slot& s : sourceSlots) {
        s.active = false;
        for (MMPacket& record : s.queue)
            record.Release();
        s.queue.clear();
        s.owed = 0;
        s.heard = false;
        s.lastPts = 0;
    }
}
