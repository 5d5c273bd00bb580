#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SyncLog;

// The sound half of the sync source: a tone burst into each given sink at
// every whole second of the monotonic clock (plus the sink's own shift), each
// placed so that it PLAYS at that moment by the sink's own account.
//
// Each sink gets a playback stream at the sink's own rate, written only
// forward and never paused (no pre-buffering, so an underrun costs sound but
// never moves the stream's frames against the sink's time). Twenty times a
// second the stream's timing is asked for; the moment the server says frame 0
// plays follows from the playback time it reports, taken against the
// monotonic clock when the answer came. A burst is laid at the frame that
// plays at its moment by the median of the latest such figures, when the
// writing reaches it; once it has played, the figures measured around it say
// when it really played. The log gets, per burst,
//   "beep SINK N FRAME TARGET_US PLANNED_US PLAYED_US"
// (PLANNED differs from TARGET only for a burst that came too late to be laid
// in time), every ten seconds "clock SINK AT_US BASE_US" (the moment frame 0
// plays, by the figures at AT: it moves when the sink's clock runs off the
// monotonic one), and each underrun.
class SyncBeep {
public:
    struct Target {
        std::string sink;
        int64_t shiftUs = 0;
        int frequency = 1000; // of its bursts, in Hz
    };

    SyncBeep();
    ~SyncBeep();
    SyncBeep(const SyncBeep&) = delete;
    SyncBeep& operator=(const SyncBeep&) = delete;

    // Connects to the sound server and opens one stream per target. 0, or -1
    // after a line in the log.
    int Open(const std::vector<Target>& targets, SyncLog* log);
    // Plays bursts of `beepMs` from the epoch on until `stop`. 0, or -1 when
    // the server or a stream failed.
    int Run(int64_t epochUs, int beepMs, const std::atomic<bool>& stop);

private:
    struct Cell;
    struct Stream;
    std::unique_ptr<Cell> m_cell;
};
