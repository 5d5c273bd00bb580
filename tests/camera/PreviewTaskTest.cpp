/*
 * Checks how PreviewTask queues pictures for its drawing thread, drops those that do not fit,
 * paces the drawing and gives buffers back. A picture travels from Picture() through PushFrame to
 * Draw on the preview thread, and its buffer ends in CountingAllocator::Free, so the tests compare
 * two records: the numbers drawn and the count of frees. To make the queue's content predictable,
 * a test holds the thread inside the drawing of picture 0, pushes more, then lets it go. The last
 * test puts the real renderer and a Qt widget behind the task.
 */
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QWidget>

#include "MMPacket.h"
#include "MMUserMalloc.h"
#include "OS_Time.h"
#include "PreviewTask.h"
#include "PreviewTestSupport.h"
#include "TestProcess.h"
#include "VideoRenderer.h"

namespace {

// Counts the picture buffers given back.
class CountingAllocator : public MMUserMalloc {
public:
    void Free(uint8_t* data) override
    {
        // A null pointer is passed on but not counted, so the totals stay equal to the number of
        // real buffers.
        if (data)
            frees++;
        MMUserMalloc::Free(data);
    }
    // Atomic because buffers are freed both inside PushFrame on the pushing thread and after
    // drawing on the preview thread, while the test reads the count.
    std::atomic<int> frees{0};
};

// Notes the number in the first bytes and the start time of every picture it is asked to
// draw; it can hold the preview thread inside one drawing.
class RecordingRenderer : public VideoRenderer {
public:
    int Draw(const unsigned char* picture, int) override
    {
        // Copied with memcpy because the picture bytes need not be aligned for an int; the size is
        // not looked at, so a picture needs at least sizeof(int) bytes.
        int value;
        memcpy(&value, picture, sizeof value);
        std::unique_lock<std::mutex> lock(m_mutex);
        // Recorded before the wait below, so WaitDrawn counts a picture whose drawing has begun
        // but not ended.
        drawn.push_back(value);
        starts.push_back(OS_MonotonicUs());
        m_changed.notify_all();
        // Waiting releases the mutex, so the test can still call Let, Drawn and WaitDrawn while
        // the thread is held here.
        m_changed.wait(lock, [&] { return !(m_holding && value == m_holdOn); });
        return 0;
    }
    void HoldOn(int value)
    {
        // Must be called before the picture of that number is pushed, or its drawing may already
        // be over. No notify is needed, since a new hold wakes nobody.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
        m_holdOn = value;
    }
    void Let()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }
    // Waits until `count` pictures were begun; false after 20 s.
    bool WaitDrawn(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return drawn.size() >= count; });
    }
    std::vector<int> Drawn()
    {
        // Returns a copy made under the lock, as the preview thread may still be appending.
        std::lock_guard<std::mutex> lock(m_mutex);
        return drawn;
    }
    std::vector<int64_t> Starts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return starts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    int m_holdOn = -1;
    std::vector<int> drawn;
    std::vector<int64_t> starts;
};

// A heap picture numbered `value`, as the camera panel queues it.
MMPacket Picture(int value, CountingAllocator* allocator, int size = 64)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    memcpy(bytes.data(), &value, sizeof value);
    MMPacket frame;
    // Set before CopyFrom, so the copy is made with the counting allocator in place. The packet
    // needs its own copy, because the local bytes die on return.
    frame.allocator = allocator;
    frame.type = MMPacket::kPicture;
    frame.CopyFrom(bytes.data(), size, 0);
    return frame;
}

TEST(PreviewTask, KeepsFivePicturesAndDropsTheNewestOldestDrawnFirst)
{
    RecordingRenderer renderer;
    CountingAllocator allocator;
    // Declared after the renderer and allocator it works with, so it is destroyed before them,
    // even when an ASSERT leaves the test early.
    PreviewTask task(&renderer);
    renderer.HoldOn(0);
    ASSERT_EQ(0, task.Start());
    MMPacket first = Picture(0, &allocator);
    task.PushFrame(first);
    EXPECT_TRUE(first.IsEmpty());
    ASSERT_TRUE(renderer.WaitDrawn(1)); // the thread is now held inside the first drawing

    for (int i = 1; i <= 5; i++) {
        MMPacket frame = Picture(i, &allocator);
        EXPECT_EQ(0, task.PushFrame(frame));
        EXPECT_TRUE(frame.IsEmpty());
    }
    // Picture 0 is still being drawn and 1 to 5 wait in the queue, so no buffer may have been
    // given back yet.
    EXPECT_EQ(0, allocator.frees);
    MMPacket sixth = Picture(6, &allocator);
    EXPECT_EQ(0, task.PushFrame(sixth));
    EXPECT_EQ(1, allocator.frees); // freed at once
    EXPECT_TRUE(sixth.IsEmpty());

    renderer.Let();
    ASSERT_TRUE(renderer.WaitDrawn(6));
    // WaitDrawn(6) returns when the last drawing begins, which is before its buffer is freed.
    // Seven frees are six drawn pictures plus the dropped one.
    WaitFor(20000, [&] { return allocator.frees == 7; });
    task.Stop();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), renderer.Drawn());
    EXPECT_EQ(7, allocator.frees);
}

TEST(PreviewTask, StopFreesWhatIsQueuedWithoutDrawingIt)
{
    RecordingRenderer renderer;
    CountingAllocator allocator;
    PreviewTask task(&renderer);
    renderer.HoldOn(0);
    task.Start();
    MMPacket first = Picture(0, &allocator);
    task.PushFrame(first);
    ASSERT_TRUE(renderer.WaitDrawn(1));
    for (int i = 1; i <= 3; i++) {
        MMPacket frame = Picture(i, &allocator);
        task.PushFrame(frame);
    }
    // The stop is requested while the thread is still held; in the other order it could take
    // picture 1 before seeing the request.
    task.RequestStop();
    renderer.Let();
    task.Stop();
    EXPECT_EQ(std::vector<int>{0}, renderer.Drawn());
    // One picture drawn and three still queued make four frees.
    EXPECT_EQ(4, allocator.frees);
}

// However fast pictures come, the thread draws one per turn of at least 10 ms.
TEST(PreviewTask, DrawsAtMostOnePictureEvery10ms)
{
    RecordingRenderer renderer;
    CountingAllocator allocator;
    PreviewTask task(&renderer);
    // Taken before Start, so the first turn of 10 ms is measured in full.
    const int64_t started = OS_MonotonicUs();
    task.Start();
    std::atomic<bool> done{false};
    std::thread camera([&] {
        for (int i = 0; !done; i++) {
            MMPacket frame = Picture(i, &allocator);
            task.PushFrame(frame);
            if (i % 16 == 0)
                std::this_thread::yield();
        }
    });
    const bool enough = renderer.WaitDrawn(30);
    const int64_t elapsed = OS_MonotonicUs() - started;
    // The camera thread is ended before any ASSERT can return, because destroying a joinable
    // std::thread terminates the program.
    done = true;
    camera.join();
    task.Stop();
    ASSERT_TRUE(enough);

    const std::vector<int64_t> starts = renderer.Starts();
    const std::vector<int> drawn = renderer.Drawn();
    // The first drawing starts at least 10 ms in, so 305000 us allow 30 pictures; the extra one
    // leaves room for a drawing begun between reading the clock and Stop.
    EXPECT_LE(int64_t(starts.size()), elapsed / 10000 + 1) << "pictures drawn in " << elapsed << " us";
    EXPECT_GE(starts.front() - started, 10000);
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_GE(starts[i] - starts[i - 1], 10000) << "between pictures " << i - 1 << " and " << i;
    // Pictures leave the queue in the order they came.
    for (size_t i = 1; i < drawn.size(); i++)
        EXPECT_LT(drawn[i - 1], drawn[i]);
}

TEST(PreviewTask, PushBeforeStartAndAfterStopFreesThePicture)
{
    RecordingRenderer renderer;
    CountingAllocator allocator;
    {
        PreviewTask task(&renderer);
        MMPacket early = Picture(1, &allocator);
        task.PushFrame(early);
        // With no thread running, PushFrame has to free the picture itself before it returns.
        EXPECT_EQ(1, allocator.frees);
        task.Start();
        task.Stop();
        MMPacket late = Picture(2, &allocator);
        task.PushFrame(late);
        task.Stop();
    }
    EXPECT_EQ(2, allocator.frees);
    EXPECT_TRUE(renderer.Drawn().empty());
}

TEST(PreviewTask, DestroyingARunningTaskJoinsItAndFreesTheQueue)
{
    RecordingRenderer renderer;
    CountingAllocator allocator;
    // No Stop is called here: the end of the inner scope destroys the task, and the checks after
    // it see what the destructor left.
    renderer.HoldOn(0);
    {
        PreviewTask task(&renderer);
        task.Start();
        MMPacket first = Picture(0, &allocator);
        task.PushFrame(first);
        ASSERT_TRUE(renderer.WaitDrawn(1));
        MMPacket second = Picture(1, &allocator);
        task.PushFrame(second);
        task.RequestStop();
        renderer.Let();
    }
    EXPECT_EQ(2, allocator.frees);
    EXPECT_EQ(std::vector<int>{0}, renderer.Drawn());
}

// The real renderer behind the task: a camera's pictures reach the picture
// area, and a short record among them is skipped.
TEST(PreviewTask, CameraPicturesReachThePictureArea)
{
    // Qt needs the application object before the first widget is made.
    App();
    QWidget area;
    area.resize(160, 120);
    area.show();
    VideoRenderer renderer;
    ASSERT_EQ(0, renderer.Init(&area, 64, 48, 16, VideoRenderer::kFourccYUY2));
    PreviewTask task(&renderer);
    task.Start();
    const std::vector<uint8_t> picture = QuadrantPicture(VideoRenderer::kFourccYUY2, 64, 48);
    MMPacket shortRecord;
    // A third of the 64 * 48 * 2 = 6144 bytes, that is 2048, which is too short for one picture.
    shortRecord.CopyFrom(picture.data(), int(picture.size()) / 3, 0);
    task.PushFrame(shortRecord);
    MMPacket frame;
    frame.CopyFrom(picture.data(), int(picture.size()), 0);
    task.PushFrame(frame);
    QImage shown;
    // The area is painted on this thread, so its events have to be pumped while the preview thread
    // draws. The last grab is kept for the error text.
    PumpUntil(20000, [&] {
        shown = area.grab().toImage();
        return QuadrantErrors(shown).empty();
    });
    // The thread is stopped before Release, so it cannot draw with a released renderer.
    task.Stop();
    EXPECT_EQ("", QuadrantErrors(shown));
    renderer.Release();
}

} // namespace
