#include "SoundMixer.h"

#include <algorithm>
#include <cstring>

#include "OS_Log.h"

namespace {
// The frames of `us` microseconds at the blocks' rate, rounded.
int64_t FramesOf(int64_t us)
{
    return (us * SoundMixer::kSampleRate + 500000) / 1000000;
}
} // namespace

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

int SoundMixer::Leader() const
{
    for (int i = 1; i < kSources; i++)
        if (sourceSlots[i].active)
            return i;
    return 0;
}

int64_t SoundMixer::Held(const Slot& s) const
{
    return int64_t(s.queue.size()) * frames - s.used;
}

int64_t SoundMixer::NextUs(const Slot& s) const
{
    return s.queue.front().pts + int64_t(s.used) * 1000000 / kSampleRate;
}

int64_t SoundMixer::DropFrames(Slot& s, int64_t count)
{
    int64_t dropped = 0;
    while (count > dropped && !s.queue.empty()) {
        const int n = int(std::min<int64_t>(count - dropped, frames - s.used));
        s.used += n;
        dropped += n;
        if (s.used >= frames) {
            s.queue.front().Release();
            s.queue.pop_front();
            s.used = 0;
        }
    }
    return dropped;
}

int SoundMixer::AddFrames(Slot& s, int16_t* out, int count)
{
    int done = 0;
    while (done < count && !s.queue.empty()) {
        const MMPacket& record = s.queue.front();
        const int n = std::min(count - done, frames - s.used);
        const uint8_t* from = record.data + size_t(s.used) * 4;
        int16_t sample;
        for (int j = 0; j < n * 2; j++) {
            memcpy(&sample, from + size_t(j) * 2, 2); // records need not be aligned
            int16_t& to = out[size_t(done) * 2 + size_t(j)];
            to = int16_t(std::clamp(int(to) + int(sample), -32768, 32767));
        }
        done += n;
        DropFrames(s, n);
    }
    return done;
}

void SoundMixer::Place(Slot& s, int64_t atUs)
{
    if (s.placed || Held(s) == 0)
        return;
    const int64_t distance = NextUs(s) - atUs;
    int64_t move = 0;
    if (distance > kJumpUs || distance < -kJumpUs) {
        move = distance;
    } else {
        if (s.measured == kSlackBlocks) {
            std::copy(s.distances + 1, s.distances + kSlackBlocks, s.distances);
            --s.measured;
        }
        s.distances[s.measured++] = distance;
        int64_t sum = 0;
        for (int i = 0; i < s.measured; i++)
            sum += s.distances[i];
        const int64_t mean = sum / s.measured;
        if (mean > kSlackUs || mean < -kSlackUs)
            move = mean;
    }
    s.placed = true;
    s.silence = 0;
    if (move == 0)
        return;
    LogDebug(&g_log, "sound mixer: a source lay %+.1f ms from its place on the time line, moved\n",
             double(move) / 1000);
    s.measured = 0;
    if (move > 0) {
        s.silence = int(std::min<int64_t>(FramesOf(move), frames));
        return;
    }
    // Frames of moments gone; when it holds fewer, its next block is placed
    // again by its own stamp.
    const int64_t late = FramesOf(-move);
    if (DropFrames(s, late) < late)
        s.placed = false;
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
        // each other here.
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

    // Where each follower's frames go in the next output block, once the
    // leader's block sets its moment.
    const int leader = Leader();
    const Slot& lead = sourceSlots[leader];
    if (leader && !lead.queue.empty())
        for (int i = leader + 1; i < kSources; i++)
            if (sourceSlots[i].active)
                Place(sourceSlots[i], lead.queue.front().pts);

    bool complete = true;
    bool any = false;
    for (int i = 1; i < kSources; i++) {
        const Slot& s = sourceSlots[i];
        if (!s.active)
            continue;
        if (i == leader ? s.queue.empty() : (!s.placed || Held(s) < frames - s.silence))
            complete = false;
        if (Held(s) > 0)
            any = true;
    }
    int result = 0;
    if (any && (complete || (slot.active && Held(slot) > int64_t(kQueueCap) * frames))) {
        if (!complete)
            LogDebug(&g_log, "sound mixer: a source is late, mixed as silence\n");
        MixOut(out, outCaptureUs);
        result = 1;
    }
    // Only a source that does not take part, or a follower far ahead of its
    // place, can still be over the cap here.
    while (Held(slot) > int64_t(kQueueCap) * frames) {
        LogDebug(&g_log, "sound mixer: queue of source %d full, oldest block dropped\n", id);
        DropFrames(slot, frames - slot.used);
    }
    return result;
}

void SoundMixer::MixOut(int16_t* out, int64_t* outCaptureUs)
{
    memset(out, 0, size_t(frames) * 2 * sizeof(int16_t));
    const int leader = Leader();
    Slot& lead = sourceSlots[leader];
    // The block's moment: the leader's, or, while it is silent, that of the
    // first follower's next frame, which then goes out as it stands.
    const bool leaderHeard = !lead.queue.empty();
    int64_t atUs = leaderHeard ? lead.queue.front().pts : 0;
    int stamper = 0;
    for (int i = leader + 1; i < kSources && !leaderHeard && !stamper; i++) {
        if (sourceSlots[i].active && Held(sourceSlots[i]) > 0) {
            atUs = NextUs(sourceSlots[i]);
            stamper = i;
        }
    }
    if (leaderHeard)
        AddFrames(lead, out, frames);
    else
        ++lead.owed;
    for (int i = leader + 1; i < kSources; i++) {
        Slot& s = sourceSlots[i];
        if (!s.active)
            continue;
        if (i == stamper) {
            s.placed = true;
            s.silence = 0;
        } else {
            Place(s, atUs);
        }
        if (s.silence < frames)
            AddFrames(s, out + size_t(s.silence) * 2, frames - s.silence);
        s.placed = false;
        s.silence = 0;
    }
    if (outCaptureUs)
        *outCaptureUs = atUs;
}

void SoundMixer::Reset()
{
    for (Slot& s : sourceSlots) {
        s.active = false;
        for (MMPacket& record : s.queue)
            record.Release();
        s.queue.clear();
        s.used = 0;
        s.owed = 0;
        s.heard = false;
        s.lastPts = 0;
        s.measured = 0;
        s.placed = false;
        s.silence = 0;
    }
}
