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
    if (slot.owed > 0) {
        // A block whose moment went out as silence: mixed now, it would pair
        // with a later block of the other source.
        const int64_t halfBlockUs = int64_t(frames) * 500000 / kSampleRate;
        if (mixedAny && record.pts < lastOutUs + halfBlockUs) {
            --slot.owed;
            LogDebug(&g_log, "sound mixer: a late block of source %d dropped, its time went out as silence\n", id);
            record.Release();
            return 0;
        }
        slot.owed = 0; // on time again; what it missed never came
    }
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
        if (!stamped) {
            lastOutUs = record.pts;
            mixedAny = true;
            if (outCaptureUs)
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
    }
    mixedAny = false;
    lastOutUs = 0;
}
