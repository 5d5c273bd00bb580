// The event bridge: bounded queue, one event per turn in order, events of id 0
// swallowed, delivery on the receiver's thread, prompt stop.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "EventBridge.h"

namespace {

using Clock = std::chrono::steady_clock;

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "audio_bridge_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

struct Received {
    int id;
    uint p1;
    uint p2;
    Clock::time_point at;
};

// Records every emission on the bridge's own thread.
struct Recorder {
    explicit Recorder(EventBridge& bridge)
    {
        QObject::connect(
            &bridge, &EventBridge::eventTriggered, &bridge,
            [this](int id, uint p1, uint p2) {
                std::lock_guard<std::mutex> hold(mutex);
                events.push_back({id, p1, p2, Clock::now()});
            },
            Qt::DirectConnection);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<Received> events;
};

bool WaitUntil(int timeoutMs, const std::function<bool()>& check)
{
    QElapsedTimer timer;
    timer.start();
    while (!check()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(EventBridge, KeepsTheFirstHundredAndDeliversThemInOrderOnePerTurn)
{
    App();
    EventBridge bridge;
    Recorder rec(bridge);
    for (int i = 1; i <= 150; i++)
        ASSERT_EQ(0, bridge.Post(i, uint(i * 10), uint(i * 100)));
    ASSERT_EQ(0, bridge.Start());
    ASSERT_TRUE(WaitUntil(30000, [&] { return rec.Count() >= 100; }));
    // Nothing beyond the hundredth arrives in the following turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge.Stop();

    ASSERT_EQ(100u, rec.events.size());
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(i + 1, rec.events[i].id);
        EXPECT_EQ(uint((i + 1) * 10), rec.events[i].p1);
        EXPECT_EQ(uint((i + 1) * 100), rec.events[i].p2);
    }
    // One event per turn of 25 ms, never two at once.
    for (int i = 1; i < 100; i++) {
        const auto gap = rec.events[i].at - rec.events[i - 1].at;
        EXPECT_GE(gap, std::chrono::microseconds(24500)) << "between events " << i << " and " << i + 1;
    }
}

TEST(EventBridge, EventsOfIdZeroAreNeverEmitted)
{
    App();
    EventBridge bridge;
    Recorder rec(bridge);
    ASSERT_EQ(0, bridge.Start());
    bridge.Post(7, 1, 2);
    bridge.Post(0, 5, 6);
    bridge.Post(0, 0, 0);
    bridge.Post(8, 3, 4);
    ASSERT_TRUE(WaitUntil(30000, [&] { return rec.Count() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    bridge.Stop();
    ASSERT_EQ(2u, rec.events.size());
    EXPECT_EQ(7, rec.events[0].id);
    EXPECT_EQ(8, rec.events[1].id);
    EXPECT_EQ(3u, rec.events[1].p1);
    EXPECT_EQ(4u, rec.events[1].p2);
}

// A receiver in the GUI thread whose slot takes only the first two values.
class LevelView : public QObject {
public:
    void OnShowVolume(int id, uint param1)
    {
        EXPECT_EQ(QThread::currentThread(), thread());
        seen.push_back({id, param1});
    }
    std::vector<std::pair<int, uint>> seen;
};

TEST(EventBridge, ReachesAShorterSlotOnTheReceiversThread)
{
    App();
    EventBridge bridge;
    LevelView view;
    QObject::connect(&bridge, &EventBridge::eventTriggered, &view, &LevelView::OnShowVolume);
    ASSERT_EQ(0, bridge.Start());
    // Posted from another thread, as a capture thread does.
    std::thread worker([&] {
        bridge.Post(1, 40, 999);
        bridge.Post(2, 100, 999);
    });
    worker.join();
    ASSERT_TRUE(WaitUntil(30000, [&] { return view.seen.size() >= 2; }));
    bridge.Stop();
    EXPECT_EQ((std::vector<std::pair<int, uint>>{{1, 40u}, {2, 100u}}), view.seen);
}

TEST(EventBridge, StopReturnsWithinATurnWhateverIsQueued)
{
    App();
    EventBridge bridge;
    Recorder rec(bridge);
    ASSERT_EQ(0, bridge.Start());
    for (int i = 1; i <= 100; i++)
        bridge.Post(i, 0, 0);
    ASSERT_TRUE(WaitUntil(30000, [&] { return rec.Count() >= 2; }));
    const auto t0 = Clock::now();
    bridge.Stop();
    const auto took = Clock::now() - t0;
    // Draining the queue would take more than two seconds.
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_TRUE(bridge.isFinished());
    EXPECT_LT(rec.Count(), 100u);
}

TEST(EventBridge, DestroyingARunningBridgeStopsIt)
{
    App();
    auto bridge = std::make_unique<EventBridge>();
    ASSERT_EQ(0, bridge->Start());
    bridge->Post(1, 2, 3);
    bridge.reset(); // would abort if the thread still ran
}

} // namespace
