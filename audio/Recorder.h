#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "OS_Thread.h"
#include "RecorderCallback.h"

// Records one sound capture device continuously, on a thread of its own, into
// blocks of exactly `framesPerBlock` frames of 16-bit stereo PCM, handed in
// order to the callback with the moment their first frame was captured.
//
// When the stream fails once capture has started (the sound server died or
// dropped the device), the recorder logs it once and goes on handing out
// silent blocks, each stamped one block after the one before, at the pace of
// the monotonic clock until Close: whoever records keeps a whole time line.
class Recorder : public OS_Thread {
public:
    // `callback` may be null: blocks are then captured and dropped.
    explicit Recorder(RecorderCallback* callback);
    // Closes the recorder when it is still open.
    ~Recorder() override;

    // Opens the device (`deviceGuid` null or empty: the default source) and
    // starts the capture thread; capture itself begins with StartCapture.
    // 0, or -1 after an error line.
    int Open(const char* deviceGuid, int id, int sampleRate, int framesPerBlock);
    // 0, or -1 after "sound capture: Failed to start \n".
    int StartCapture();
    // Stops capture, wakes and joins the thread and releases the device,
    // whether capture never started, runs, or the sound server is gone.
    void Close();

    void Run() override;

    // Parses the 38-character brace form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    // (hexadecimal digits of either case) into its canonical upper-case
    // form. 0, or -1 for anything else.
    static int ParseGuid(const char* text, char canonical[39]);

private:
    // The capture thread after the stream failed: silent blocks following
    // the one stamped `lastUs` (or from now, when `haveLast` is false).
    void RunSilence(std::vector<uint8_t>& block, bool haveLast, int64_t lastUs);
    // On the capture thread: carries out a pending StartCapture and answers it.
    void AnswerStart();

    struct Cell; // the platform's stream, main loop and FIFO
    struct CellFree {
        void operator()(Cell* cell) const;
    };
    std::unique_ptr<Cell, CellFree> m_cell;
    RecorderCallback* m_callback;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_capturing{false}; // StartCapture succeeded
    int m_id = 0;
    int m_sampleRate = 0;
    int m_framesPerBlock = 0;
    int m_blockBytes = 0;
};
