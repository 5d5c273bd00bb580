// The sound input panel and the sound inputs it shows, on the test X server
// and a real sound server: the panel's form, the boxes' messages and tool
// tips, devices that fail, the blocks a recording hands to its listener, and
// level bars that follow the sound.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

#include "AudioCaptureListener.h"
#include "ChoiceStore.h"
#include "LogLines.h"
#include "MediaFormat.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "SoundInputs.h"
#include "TestProcess.h"
#include "UiTestApp.h"
#include "VolumeBar.h"
#include "VolumePanel.h"

namespace {

const QRgb kGreen = qRgb(52, 192, 57);
const QRgb kGrey = qRgb(195, 197, 196);
const char* kStereoTip = "设备故障：声卡驱动未正确安装，或没有启动立体声混音。\n请查看帮助解决这个问题";

// Runs the event loop until `check` holds or `timeoutMs` passed.
template <class Check> bool Await(int timeoutMs, Check check)
{
    QElapsedTimer timer;
    timer.start();
    while (!check()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// Closes every message box that opens, noting its title, text and buttons.
class BoxCloser {
public:
    struct Seen {
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
    };

    BoxCloser()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible()) {
                    seen.push_back({box->windowTitle(), box->text(), box->standardButtons(), box->icon()});
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        m_timer.start(50);
    }
    std::vector<Seen> seen;

private:
    QTimer m_timer;
};

// Everything the listener received; any call after `stopped` is set is a fault.
class Collector : public AudioCaptureListener {
public:
    int OnAudioSamples(const void* samples, int frames, int64_t captureUs) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (stopped)
            late++;
        if (frames != 1152)
            badFrames++;
        if (!stamps.empty() && captureUs <= stamps.back())
            unordered++;
        // A capture moment, not the time of delivery, yet close to it (a
        // monitor's moment may lie a little ahead).
        if (std::llabs(captureUs - OS_MonotonicUs()) > 2000000)
            farOff++;
        stamps.push_back(captureUs);
        const int16_t* s = static_cast<const int16_t*>(samples);
        last.assign(s, s + frames * 2);
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return stamps.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        stamps.clear();
        late = badFrames = unordered = farOff = 0;
    }

    std::mutex mutex;
    std::atomic<bool> stopped{false};
    std::vector<int64_t> stamps;
    std::vector<int16_t> last;
    int late = 0, badFrames = 0, unordered = 0, farOff = 0;
};

// A test's own sound server, for device sets the shared one does not have.
class OwnPulse {
public:
    // `modules`: extra --load arguments.
    explicit OwnPulse(const std::vector<std::string>& modules)
    {
        mkdir((m_dir.Path() + "/runtime").c_str(), 0700);
        m_socket = m_dir.Path() + "/native";
        std::vector<std::string> argv = {"env", "HOME=" + m_dir.Path(), "XDG_RUNTIME_DIR=" + m_dir.Path() + "/runtime",
                                         "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--disallow-exit", "--log-target=file:" + m_dir.Path() + "/pulse.log",
                                         "--load=module-native-protocol-unix socket=" + m_socket};
        for (const std::string& m : modules)
            argv.push_back("--load=" + m);
        m_argv = argv;
        Start();
    }
    ~OwnPulse() { m_process.Kill(); }
    // The server dies at once, as after a crash.
    void Kill() { m_process.Kill(); }
    // The same server started again on the same socket, as after an update.
    bool Start()
    {
        m_process.Start(m_argv);
        m_up = WaitFor(20000, [&] {
            int code = -1;
            RunCommand({"pactl", "-s", "unix:" + m_socket, "info"}, &code);
            return code == 0;
        });
        return m_up;
    }
    bool Up() const { return m_up; }
    std::string Server() const { return "unix:" + m_socket; }
    std::string Log() const { return ReadFile(m_dir.Path() + "/pulse.log"); }

private:
    TempDir m_dir;
    std::string m_socket;
    std::vector<std::string> m_argv;
    TestProcess m_process;
    bool m_up = false;
};

// PULSE_SERVER set for a while.
class ServerOverride {
public:
    explicit ServerOverride(const std::string& server)
    {
        const char* old = getenv("PULSE_SERVER");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~ServerOverride()
    {
        if (m_had)
            setenv("PULSE_SERVER", m_old.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }

private:
    bool m_had;
    std::string m_old;
};

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiTestApp();
        log.emplace();
    }
    void TearDown() override
    {
        if (panel) {
            Shutdown();
            delete panel;
        }
        inputs.reset();
        // The sound inputs' threads read the environment until they end.
        serverEnv.reset();
        log.reset();
    }

    // Points the sound inputs made after it at `server`, until the end of the
    // test.
    void UseServer(const std::string& server) { serverEnv.emplace(server); }

    // The inputs as a recorder window opens them, and the panel showing them.
    void Make()
    {
        inputs = std::make_unique<SoundInputs>();
        inputs->SetListener(&collector);
        inputs->Open();
        panel = new VolumePanel(nullptr);
        panel->Attach(inputs.get());
    }
    // As a recorder window starts and stops the sound of a recording.
    int StartRecording()
    {
        inputs->StartRecording();
        panel->SetRecording(true);
        return 0;
    }
    void StopRecording()
    {
        inputs->StopRecording();
        panel->SetRecording(false);
    }
    // As the window closes.
    void Shutdown()
    {
        panel->Shutdown();
        inputs->Close();
    }
    template <class T> T* Child(const char* name) { return panel->findChild<T*>(name); }

    // Records until `blocks` blocks arrived; every one checked on the way.
    void RecordBlocks(size_t blocks, bool oneSource = true)
    {
        collector.Clear();
        collector.stopped = false;
        ASSERT_EQ(0, StartRecording());
        EXPECT_FALSE(Child<QCheckBox>("chkStereo")->isEnabled());
        EXPECT_FALSE(Child<QCheckBox>("chkMic")->isEnabled());
        const bool arrived = Await(30000, [&] { return collector.Count() >= blocks; });
        StopRecording();
        collector.stopped = true;
        ASSERT_TRUE(arrived) << collector.Count() << " blocks";
        // Nothing may follow, though both captures go on.
        Await(400, [] { return false; });
        std::lock_guard<std::mutex> hold(collector.mutex);
        EXPECT_EQ(0, collector.late);
        EXPECT_EQ(0, collector.badFrames);
        // With both sources the stamp is the stereo mix's once it takes part,
        // so only a single source gives a strictly rising series.
        if (oneSource) {
            EXPECT_EQ(0, collector.unordered);
        }
        EXPECT_EQ(0, collector.farOff);
        // Consecutive blocks about one block (26 ms) apart: the median step, so
        // that a block lost on a starved machine does not count as a wrong stamp.
        std::vector<int64_t> steps;
        for (size_t i = 1; i < collector.stamps.size(); ++i)
            steps.push_back(collector.stamps[i] - collector.stamps[i - 1]);
        ASSERT_FALSE(steps.empty());
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        EXPECT_NEAR(1152e6 / 44100, double(steps[steps.size() / 2]), 8000);
    }

    Collector collector;
    std::unique_ptr<SoundInputs> inputs;
    VolumePanel* panel = nullptr;
    std::optional<LogLines> log; // from SetUp until the panel is gone
    std::optional<ServerOverride> serverEnv;
};

TEST_F(Panel, FormAsBuilt)
{
    Make();
    EXPECT_EQ(QSize(182, 251), panel->size());
    auto* chkStereo = Child<QCheckBox>("chkStereo");
    auto* chkMic = Child<QCheckBox>("chkMic");
    ASSERT_TRUE(chkStereo && chkMic);
    EXPECT_EQ(QString("立体声"), chkStereo->text());
    EXPECT_EQ(QString("麦克风"), chkMic->text());
    EXPECT_FALSE(chkStereo->isChecked());
    EXPECT_TRUE(chkMic->isChecked());
    EXPECT_TRUE(chkStereo->isEnabled());
    EXPECT_TRUE(chkMic->isEnabled());
    EXPECT_EQ(QString(), chkStereo->toolTip());
    ASSERT_TRUE(Child<VolumeBar>("ctlVolumeStereo") && Child<VolumeBar>("ctlVolumeMic"));
    // White columns; their children (and the children's tool tips) keep the
    // application's look.
    for (const char* frame : {"frame_3", "frame_4"})
        EXPECT_EQ(QString("#%1 { background-color: rgb(255, 255, 255); }").arg(frame),
                  Child<QFrame>(frame)->styleSheet())
            << frame;
    for (const char* label : {"label_7", "label_8"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(Child<QLabel>(label));
        EXPECT_EQ(QSize(24, 24), Child<QLabel>(label)->pixmap().size());
    }
    EXPECT_EQ(1, log->Count(LOG_INFO, "Start microphone capture . \n"));
    EXPECT_EQ(0, log->Count(LOG_ERROR, "failed to open stereo device! \n"));
    Shutdown();
    EXPECT_EQ(1, log->Count(LOG_INFO, "==> stop mixer capture .\n"));
    EXPECT_EQ(1, log->Count(LOG_INFO, "==> stop microphone capture .\n"));
}

TEST_F(Panel, BothBoxesCheckedShowTheInformationBoxEachTime)
{
    Make();
    auto* chkStereo = Child<QCheckBox>("chkStereo");
    auto* chkMic = Child<QCheckBox>("chkMic");
    BoxCloser closer;
    struct Step {
        QCheckBox* box;
        bool checked;
        size_t boxesAfter;
    } steps[] = {
        {chkStereo, true, 1}, // both checked
        {chkStereo, false, 1}, {chkMic, false, 1}, {chkStereo, true, 1},
        {chkMic, true, 2},    // both again
        {chkMic, false, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(qPrintable(s.box->objectName() + (s.checked ? " on" : " off")));
        s.box->setChecked(s.checked);
        Await(300, [] { return false; }); // a box would have come and gone
        EXPECT_EQ(s.boxesAfter, closer.seen.size());
        EXPECT_EQ(s.checked, s.box->isChecked()); // the boxes stay as set
    }
    ASSERT_EQ(2u, closer.seen.size());
    for (const BoxCloser::Seen& seen : closer.seen) {
        EXPECT_EQ(QString("提示"), seen.title);
        EXPECT_EQ(QString("请插上耳机或拔掉音箱，否则麦克风录到的声音与立体声重复！"), seen.text);
        EXPECT_EQ(QMessageBox::StandardButtons(QMessageBox::Ok), seen.buttons);
        EXPECT_EQ(QMessageBox::Information, seen.icon);
    }
}

TEST_F(Panel, TheChosenInputsAreKeptInTheSettingsFileAndTakenAtTheNextStart)
{
    TempDir dir;
    const std::string path = dir.Path() + "/default.cfg";
    ASSERT_TRUE(WriteFile(path, "video.folder = /recordings/\n"));
    ChoiceStore store(path);
    g_choices = &store;
    struct Reset {
        ~Reset() { g_choices = nullptr; }
    } reset;

    Make();
    BoxCloser closer;
    Child<QCheckBox>("chkStereo")->setChecked(true);
    Await(300, [] { return false; }); // the reminder comes and goes
    EXPECT_EQ(1u, closer.seen.size());
    EXPECT_EQ("video.folder = /recordings/\naudio.microphone=1\naudio.stereo_mix=1\n", ReadFile(path));

    // The next start ticks both, and brings no reminder: the user chose them before.
    {
        VolumePanel next(nullptr);
        Await(300, [] { return false; });
        EXPECT_TRUE(next.findChild<QCheckBox*>("chkMic")->isChecked());
        EXPECT_TRUE(next.findChild<QCheckBox*>("chkStereo")->isChecked());
        EXPECT_EQ(1u, closer.seen.size());
    }
    Child<QCheckBox>("chkMic")->setChecked(false);
    EXPECT_EQ("video.folder = /recordings/\naudio.microphone=0\naudio.stereo_mix=1\n", ReadFile(path));
    {
        VolumePanel next(nullptr);
        EXPECT_FALSE(next.findChild<QCheckBox*>("chkMic")->isChecked());
        EXPECT_TRUE(next.findChild<QCheckBox*>("chkStereo")->isChecked());
    }

    // Values the panel does not know leave its defaults, and nothing is written.
    const std::string odd = "audio.microphone=yes\naudio.stereo_mix=2\n";
    ASSERT_TRUE(WriteFile(path, odd));
    {
        VolumePanel next(nullptr);
        EXPECT_TRUE(next.findChild<QCheckBox*>("chkMic")->isChecked());
        EXPECT_FALSE(next.findChild<QCheckBox*>("chkStereo")->isChecked());
    }
    EXPECT_EQ(odd, ReadFile(path));
}

TEST_F(Panel, RecordingHandsOverWholeBlocksInOrderAndNothingAfterStop)
{
    Make();
    // Microphone alone (as constructed), then the stereo mix alone, then both.
    RecordBlocks(40);
    EXPECT_TRUE(Child<QCheckBox>("chkMic")->isEnabled());
    Child<QCheckBox>("chkMic")->setChecked(false);
    Child<QCheckBox>("chkStereo")->setChecked(true);
    RecordBlocks(40);
    {
        BoxCloser closer;
        Child<QCheckBox>("chkMic")->setChecked(true);
        ASSERT_TRUE(Await(20000, [&] { return closer.seen.size() == 1; }));
    }
    RecordBlocks(40, false);
    // Quick recordings one after another stop as cleanly.
    for (int i = 0; i < 5; i++) {
        collector.stopped = false;
        StartRecording();
        Await(30 * i, [] { return false; });
        StopRecording();
        collector.stopped = true;
    }
    Await(300, [] { return false; });
    std::lock_guard<std::mutex> hold(collector.mutex);
    EXPECT_EQ(0, collector.late);
}

TEST_F(Panel, StereoMixThatFailsAloneIsDisabledWithItsToolTip)
{
    // A sound server with a microphone and nothing to monitor.
    OwnPulse server({"module-sine-source source_name=sine rate=11025"});
    ASSERT_TRUE(server.Up()) << server.Log();
    UseServer(server.Server());
    Make();
    auto* chkStereo = Child<QCheckBox>("chkStereo");
    auto* chkMic = Child<QCheckBox>("chkMic");
    EXPECT_FALSE(chkStereo->isEnabled());
    EXPECT_EQ(QString(kStereoTip), chkStereo->toolTip());
    EXPECT_EQ(QString(kStereoTip), Child<VolumeBar>("ctlVolumeStereo")->toolTip());
    EXPECT_EQ(1, log->Count(LOG_ERROR, "failed to open stereo device! \n"));
    EXPECT_TRUE(chkMic->isEnabled());
    EXPECT_EQ(QString(), chkMic->toolTip());
    // The microphone still records, and the stereo box stays disabled afterwards.
    RecordBlocks(20);
    EXPECT_FALSE(chkStereo->isEnabled());
    EXPECT_TRUE(chkMic->isEnabled());
}

// The names of the sources recorded from on `server` (only the panel records there).
std::vector<std::string> RecordedSources(const std::string& server)
{
    std::map<std::string, std::string> names; // index → name
    std::istringstream sources(RunCommand({"pactl", "-s", server, "list", "sources", "short"}));
    std::string line;
    while (std::getline(sources, line)) {
        std::istringstream f(line);
        std::string index, name;
        if (f >> index >> name)
            names[index] = name;
    }
    std::vector<std::string> out;
    std::istringstream outputs(RunCommand({"pactl", "-s", server, "list", "source-outputs", "short"}));
    while (std::getline(outputs, line)) {
        std::istringstream f(line);
        std::string index, source;
        if (f >> index >> source)
            out.push_back(names.count(source) ? names[source] : "#" + source);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Of several devices of a kind the last listed is taken; the listing puts the
// defaults last, so the panel records what the user chose as default.
TEST_F(Panel, TakesTheLastListedDeviceOfEachKind)
{
    OwnPulse server({"module-null-sink sink_name=first", "module-null-sink sink_name=second",
                     "module-sine-source source_name=sineA rate=11025",
                     "module-sine-source source_name=sineB rate=11025"});
    ASSERT_TRUE(server.Up()) << server.Log();
    for (const auto& [what, name] : {std::pair<const char*, const char*>{"set-default-sink", "first"},
                                     {"set-default-source", "sineA"}}) {
        int code = -1;
        RunCommand({"pactl", "-s", server.Server(), what, name}, &code);
        ASSERT_EQ(0, code) << what;
    }
    UseServer(server.Server());
    Make();
    EXPECT_TRUE(Child<QCheckBox>("chkStereo")->isEnabled());
    EXPECT_TRUE(Child<QCheckBox>("chkMic")->isEnabled());
    EXPECT_EQ((std::vector<std::string>{"first.monitor", "sineA"}), RecordedSources(server.Server()));
}

// The stereo mix is what the sound server says is a monitor, not whatever
// device happens to carry the name in its description.
TEST_F(Panel, TellsTheStereoMixByTheServersMonitorFlagNotByItsName)
{
    OwnPulse server({"module-null-sink sink_name=out", "module-null-sink sink_name=feed",
                     "module-remap-source master=feed.monitor source_name=named "
                     "source_properties=device.description=立体声混音"});
    ASSERT_TRUE(server.Up()) << server.Log();
    for (const auto& [what, name] : {std::pair<const char*, const char*>{"set-default-sink", "out"},
                                     {"set-default-source", "named"}}) {
        int code = -1;
        RunCommand({"pactl", "-s", server.Server(), what, name}, &code);
        ASSERT_EQ(0, code) << what;
    }
    UseServer(server.Server());
    Make();
    EXPECT_TRUE(Child<QCheckBox>("chkStereo")->isEnabled());
    EXPECT_TRUE(Child<QCheckBox>("chkMic")->isEnabled());
    // (The remapped source itself records from feed.monitor.)
    EXPECT_EQ((std::vector<std::string>{"feed.monitor", "named", "out.monitor"}), RecordedSources(server.Server()));
}

// The end of a recording: blocks are handed over until one reaches the
// moment of the stop, so that the sound is not cut a block or two short.
TEST_F(Panel, TheSoundOfARecordingReachesItsStop)
{
    Make();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        collector.Clear();
        collector.stopped = false;
        StartRecording();
        ASSERT_TRUE(Await(30000, [&] { return collector.Count() >= 20; }));
        const int64_t stopUs = OS_MonotonicUs();
        inputs->StopRecording(stopUs);
        panel->SetRecording(false);
        collector.stopped = true;
        std::lock_guard<std::mutex> hold(collector.mutex);
        ASSERT_FALSE(collector.stamps.empty());
        EXPECT_GE(collector.stamps.back() + int64_t(1152) * 1000000 / 44100, stopUs)
            << (stopUs - collector.stamps.back()) / 1000 << " ms from the last block's start to the stop";
    }
}

// The program's style sheet on the application while it lives.
class ProgramLook {
public:
    ProgramLook()
    {
        QFile skin(QCoreApplication::applicationDirPath() + "/default.skin");
        if (skin.open(QIODevice::ReadOnly))
            qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));
    }
    ~ProgramLook() { qApp->setStyleSheet(QString()); }
    bool Loaded() const { return !qApp->styleSheet().isEmpty(); }
};

// The tool tip of `w` as the toolkit shows it for a pointer resting on it,
// as it is drawn (a null image when none came), and its text.
QImage ToolTipOf(QWidget* w, QString* text)
{
    QToolTip::hideText();
    const QPoint at = w->mapToGlobal(w->rect().center());
    QToolTip::showText(at, w->toolTip(), w);
    QWidget* tip = nullptr;
    Await(5000, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("QTipLabel") && top->isVisible())
                tip = top;
        }
        return tip != nullptr;
    });
    if (!tip)
        return QImage();
    if (auto* label = qobject_cast<QLabel*>(tip))
        *text = label->text();
    const QImage image = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QToolTip::hideText();
    return image;
}

// Pixels of a tool tip's inside (its frame left out) that stand out from its
// background (the commonest colour) by a clear difference of brightness:
// the strokes of its text.
int InkPixels(const QImage& tip)
{
    std::map<QRgb, int> colours;
    for (int y = 3; y < tip.height() - 3; ++y)
        for (int x = 3; x < tip.width() - 3; ++x)
            colours[tip.pixel(x, y) & 0xffffff]++;
    if (colours.empty())
        return 0;
    const QRgb background =
        std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    int ink = 0;
    for (const auto& [colour, n] : colours)
        if (std::abs(qGray(colour) - qGray(background)) > 100)
            ink += n;
    return ink;
}

// With the program's style sheet: a greyed box is not ticked, and its tool tip
// says why in letters that can be read. With no sound server at all, and with
// one that goes away (both inputs chosen) and comes back: then both boxes are
// ticked again, as chosen, without the reminder about headphones.
TEST_F(Panel, GreyedBoxesAreNotTickedAndTheirToolTipsCanBeRead)
{
    ProgramLook look;
    ASSERT_TRUE(look.Loaded());
    auto readable = [](QWidget* box) {
        QString text;
        const QImage tip = ToolTipOf(box, &text);
        EXPECT_FALSE(tip.isNull()) << "no tool tip on " << box->objectName().toStdString();
        EXPECT_EQ(box->toolTip(), text);
        const int ink = InkPixels(tip);
        EXPECT_GT(ink, 50) << box->objectName().toStdString() << ": no legible text in the tool tip";
    };
    {
        SCOPED_TRACE("no sound server");
        TempDir nowhere;
        UseServer("unix:" + nowhere.Path() + "/no-such-socket");
        Make();
        panel->show();
        ASSERT_TRUE(Await(10000, [&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
        for (const char* name : {"chkStereo", "chkMic"}) {
            EXPECT_FALSE(Child<QCheckBox>(name)->isEnabled()) << name;
            EXPECT_FALSE(Child<QCheckBox>(name)->isChecked()) << name;
        }
        for (const char* name : {"chkStereo", "chkMic"})
            readable(Child<QCheckBox>(name));
        Shutdown();
        delete panel;
        panel = nullptr;
        inputs.reset();
        serverEnv.reset();
    }

    SCOPED_TRACE("the sound server goes away and comes back");
    OwnPulse server({"module-null-sink sink_name=out", "module-sine-source source_name=sine rate=11025"});
    ASSERT_TRUE(server.Up()) << server.Log();
    UseServer(server.Server());
    Make();
    panel->show();
    ASSERT_TRUE(Await(10000, [&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
    auto* chkStereo = Child<QCheckBox>("chkStereo");
    auto* chkMic = Child<QCheckBox>("chkMic");
    BoxCloser closer;
    chkStereo->setChecked(true); // both chosen
    ASSERT_TRUE(Await(5000, [&] { return closer.seen.size() == 1; }));

    server.Kill();
    ASSERT_TRUE(Await(20000, [&] { return !chkStereo->isEnabled() && !chkMic->isEnabled(); }));
    EXPECT_FALSE(chkStereo->isChecked());
    EXPECT_FALSE(chkMic->isChecked());
    for (QCheckBox* box : {chkStereo, chkMic})
        readable(box);
    // Still in the recordings while away (in silence), as chosen.
    EXPECT_TRUE(inputs->IsUsed(1));
    EXPECT_TRUE(inputs->IsUsed(2));

    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(Await(20000, [&] { return chkStereo->isEnabled() && chkMic->isEnabled(); }));
    EXPECT_TRUE(chkStereo->isChecked());
    EXPECT_TRUE(chkMic->isChecked());
    Await(300, [] { return false; }); // a reminder would have come
    EXPECT_EQ(1u, closer.seen.size());
    // And the user's own changes count as before.
    chkStereo->setChecked(false);
    EXPECT_FALSE(inputs->IsUsed(1));
    EXPECT_TRUE(inputs->IsUsed(2));
}

TEST_F(Panel, WithoutASoundServerBothBoxesAreDisabledAndNothingIsRecorded)
{
    TempDir nowhere;
    UseServer("unix:" + nowhere.Path() + "/no-such-socket");
    Make();
    EXPECT_FALSE(Child<QCheckBox>("chkMic")->isEnabled());
    EXPECT_FALSE(Child<QCheckBox>("chkStereo")->isEnabled());
    EXPECT_EQ(QString(kStereoTip), Child<QCheckBox>("chkStereo")->toolTip());
    EXPECT_EQ(1, log->Count(LOG_ERROR, "failed to open microphone device! \n"));
    // The stereo mix is tried on its own all the same.
    EXPECT_EQ(1, log->Count(LOG_ERROR, "failed to open stereo device! \n"));
    StartRecording();
    Await(500, [] { return false; });
    StopRecording();
    EXPECT_EQ(0u, collector.Count());
    EXPECT_FALSE(Child<QCheckBox>("chkMic")->isEnabled());
    EXPECT_FALSE(Child<QCheckBox>("chkStereo")->isEnabled());
}

// Blocks handed in directly (no device is open here, so no other block comes),
// with the microphone at the recording's rate (its blocks taken over as they
// are) and at the narrow rate (resampled).
TEST_F(Panel, TakesOnlyWholeBlocksOfItsTwoSources)
{
    TempDir nowhere;
    UseServer("unix:" + nowhere.Path() + "/no-such-socket");
    for (const int rate : {44100, 11025}) {
        SCOPED_TRACE(rate);
        collector.Clear();
        if (panel) {
            Shutdown();
            delete panel;
            panel = nullptr;
        }
        inputs = std::make_unique<SoundInputs>();
        ASSERT_EQ(0, inputs->SetMicRate(rate));
        inputs->SetListener(&collector);
        inputs->Open();
        panel = new VolumePanel(nullptr);
        panel->Attach(inputs.get());
        ASSERT_EQ(0, StartRecording());
        const int mic = (rate == 44100 ? 1152 : 288) * 4;
        const int otherMic = (rate == 44100 ? 288 : 1152) * 4;
        struct Case {
            int id;
            int bytes;
            bool delivered;
        } cases[] = {
            {2, mic, true},        {2, mic - 4, false}, {2, mic + 4, false}, {2, otherMic, false},
            {2, 0, false},         {1, 288 * 4, false}, {3, mic, false},     {0, mic, false},
            {-1, 1152 * 4, false}, {2, mic, true},
        };
        int64_t t = OS_MonotonicUs() - 1000000;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "source " << c.id << ", " << c.bytes << " bytes");
            // Exactly as large as claimed, so that reading past the end is caught.
            std::vector<int16_t> block(size_t(c.bytes) / 2);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = int16_t(1000 + int(i % 50) * 7);
            const size_t before = collector.Count();
            inputs->OnRecorderData(c.id, t, block.empty() ? nullptr : block.data(), c.bytes);
            EXPECT_EQ(before + (c.delivered ? 1 : 0), collector.Count());
            if (c.delivered) {
                std::lock_guard<std::mutex> hold(collector.mutex);
                if (rate == 44100) {
                    // Taken over as captured: the same samples, the same moment.
                    EXPECT_EQ(t, collector.stamps.back());
                    EXPECT_EQ(block, collector.last);
                } else {
                    // Stamped at the capture moment, less the resampler's few milliseconds.
                    EXPECT_LE(collector.stamps.back(), t);
                    EXPECT_GT(collector.stamps.back(), t - 5000);
                }
            }
            t += 26122;
        }
        StopRecording();
        std::vector<int16_t> block(size_t(mic) / 2, 1000);
        inputs->OnRecorderData(2, t, block.data(), mic);
        EXPECT_EQ(2u, collector.Count());
    }
}

// Rows of `colour` in the middle of the trough of `bar`, in a picture of the panel.
int LevelRows(const QImage& shot, VolumePanel* panel, VolumeBar* bar, QRgb colour)
{
    const QRect g(bar->mapTo(panel, QPoint(0, 0)), bar->size());
    const int x = g.left() + 1 + (g.width() - 2 - 20) / 2 + 3;
    int n = 0;
    for (int y = g.top(); y <= g.bottom(); y++)
        n += shot.pixel(x, y) == colour;
    return n;
}

TEST_F(Panel, LevelBarsFollowTheSound)
{
    TempDir dir;
    const std::string tone = dir.Path() + "/tone.wav";
    int code = -1;
    RunCommand({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "4", "sine", "440", "vol", "0.5"},
               &code);
    ASSERT_EQ(0, code);
    Make();
    panel->show();
    auto* stereoBar = Child<VolumeBar>("ctlVolumeStereo");
    auto* micBar = Child<VolumeBar>("ctlVolumeMic");
    // The microphone is checked (green), the stereo mix not (grey).
    const int inner = micBar->height() - 4;
    auto levels = [&](int* stereo, int* mic) {
        const QImage shot = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
        *stereo = LevelRows(shot, panel, stereoBar, kGrey);
        *mic = LevelRows(shot, panel, micBar, kGreen);
        EXPECT_EQ(0, LevelRows(shot, panel, stereoBar, kGreen));
        EXPECT_EQ(0, LevelRows(shot, panel, micBar, kGrey));
    };
    int stereo = -1, mic = -1;
    ASSERT_TRUE(Await(20000, [&] {
        levels(&stereo, &mic);
        return stereo == 0 && mic == 0;
    })) << stereo << " " << mic;

    TestProcess speakers, micfeed;
    ASSERT_TRUE(speakers.Start({"paplay", "-d", "speakers", tone}));
    ASSERT_TRUE(micfeed.Start({"paplay", "-d", "micfeed", tone}));
    // A 0.5 tone peaks at 16384: level 83 on both bars.
    const bool up = Await(30000, [&] {
        levels(&stereo, &mic);
        return stereo > inner * 70 / 100 && mic > inner * 70 / 100;
    });
    EXPECT_TRUE(up) << "stereo " << stereo << " rows, microphone " << mic << " of " << inner;
    EXPECT_LT(stereo, inner * 90 / 100);
    EXPECT_LT(mic, inner * 90 / 100);
    ASSERT_TRUE(speakers.Wait(30000, &code));
    ASSERT_TRUE(micfeed.Wait(30000, &code));
    // And down again once it ends.
    EXPECT_TRUE(Await(20000, [&] {
        levels(&stereo, &mic);
        return stereo == 0 && mic == 0;
    })) << stereo << " " << mic;
}

// One level event for every seventh block of a source: whichever block of a
// run of seven shows its level, it is the block at the same place seven later.
TEST_F(Panel, ShowsTheLevelOfEverySeventhBlock)
{
    TempDir nowhere;
    UseServer("unix:" + nowhere.Path() + "/no-such-socket");
    Make();
    panel->show();
    auto* bar = Child<VolumeBar>("ctlVolumeMic");
    const int inner = bar->height() - 4;
    // The microphone is greyed here, and so not ticked: its bar is grey.
    auto shownLevel = [&] {
        const QImage shot = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return LevelRows(shot, panel, bar, kGrey) * 100 / inner;
    };
    // Block i of a run peaks at level first + 10 i (peak = level × 19660 / 100).
    auto feedRun = [&](int first) {
        for (int i = 0; i < 7; i++) {
            std::vector<int16_t> block(size_t(MediaFormat::BlockFramesAt(inputs->MicRate())) * 2, 0);
            block[100] = int16_t((first + 10 * i) * 19660 / 100 + 50);
            inputs->OnRecorderData(2, OS_MonotonicUs(), block.data(), int(block.size() * 2));
        }
        Await(300, [] { return false; }); // the bridge's turns carry the event
        return shownLevel();
    };
    const int shown1 = feedRun(10);
    const int place = (shown1 - 10 + 5) / 10;
    ASSERT_GE(place, 0);
    ASSERT_LT(place, 7);
    EXPECT_NEAR(10 + 10 * place, shown1, 2);
    for (int first : {15, 12, 17}) {
        SCOPED_TRACE(first);
        EXPECT_NEAR(first + 10 * place, feedRun(first), 2);
    }
}

struct PeakCase {
    std::vector<int16_t> samples;
    int level;
};

TEST_F(Panel, ARecordingGoesOnInSilenceWhenTheSoundServerDies)
{
    // The microphone (checked) hears a tone; the stereo mix is taken too.
    OwnPulse server({"module-null-sink sink_name=out", "module-sine-source source_name=sine rate=11025"});
    ASSERT_TRUE(server.Up()) << server.Log();
    UseServer(server.Server());
    Make();
    panel->show();
    QCheckBox* chkStereo = Child<QCheckBox>("chkStereo");
    BoxCloser closer; // the notice about headphones
    chkStereo->setChecked(true);
    ASSERT_TRUE(Await(5000, [&] { return closer.seen.size() == 1; }));
    auto* micBar = Child<VolumeBar>("ctlVolumeMic");
    const int inner = micBar->height() - 4;
    auto micLevel = [&] {
        const QImage shot = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return LevelRows(shot, panel, micBar, kGreen);
    };
    collector.Clear();
    ASSERT_EQ(0, StartRecording());
    ASSERT_TRUE(Await(30000, [&] { return collector.Count() >= 20 && micLevel() > inner / 10; }));
    const size_t before = collector.Count();
    server.Kill();
    // Three seconds more, at the pace of the clock.
    const int64_t killedUs = OS_MonotonicUs();
    ASSERT_TRUE(Await(30000, [&] { return collector.Count() >= before + 115; })) << collector.Count();
    const int64_t nowUs = OS_MonotonicUs();
    {
        // Silence follows the clock: not handed out ahead of it, nor behind.
        std::lock_guard<std::mutex> hold(collector.mutex);
        EXPECT_LT(collector.stamps.back(), nowUs + 200000);
        EXPECT_GT(collector.stamps.back(), killedUs + 1500000);
    }
    // The bar drops to nothing.
    EXPECT_TRUE(Await(5000, [&] { return micLevel() == 0; }));
    StopRecording();
    collector.stopped = true;

    std::lock_guard<std::mutex> hold(collector.mutex);
    EXPECT_EQ(0, collector.badFrames);
    EXPECT_EQ(0, collector.farOff);
    // The last block is silence, and the time line has no hole: no two blocks
    // further apart than a block and a half.
    EXPECT_TRUE(std::all_of(collector.last.begin(), collector.last.end(), [](int16_t v) { return v == 0; }));
    for (size_t i = before; i < collector.stamps.size(); i++) {
        EXPECT_LT(collector.stamps[i] - collector.stamps[i - 1], 1152e6 / 44100 * 1.5) << "block " << i;
    }
    // On average a block apart. Not under the thread checker: slowed several
    // times, a capture falls up to a second behind the server before it dies,
    // the mixer (which pairs blocks in order) then mixes two sources whose
    // blocks lie that far apart, and its stamps step back once when the late
    // one catches up in silence.
#if !defined(__SANITIZE_THREAD__)
    const double spanUs = double(collector.stamps.back() - collector.stamps[before]);
    EXPECT_NEAR(1152e6 / 44100, spanUs / double(collector.stamps.size() - 1 - before), 2000);
#endif
    // One line for each of the two captures.
    for (int id : {1, 2}) {
        EXPECT_EQ(1, log->Count(LOG_ERROR, "sound capture: the sound server stopped delivering (source " +
                                             std::to_string(id) + "), recording silence \n"))
            << id;
    }
}

// The sound server goes away and comes back (PipeWire and PulseAudio restart
// on updates): the panel greys both boxes with a word why while it is away,
// asks for it no more than once a second, and takes both inputs up again
// when it is back, after which the bars move and recordings have sound.
TEST_F(Panel, TakesTheInputsUpAgainWhenTheSoundServerComesBack)
{
    OwnPulse server({"module-null-sink sink_name=out", "module-sine-source source_name=sine rate=11025"});
    ASSERT_TRUE(server.Up()) << server.Log();
    UseServer(server.Server());
    Make();
    panel->show();
    auto* chkStereo = Child<QCheckBox>("chkStereo");
    auto* chkMic = Child<QCheckBox>("chkMic");
    auto* micBar = Child<VolumeBar>("ctlVolumeMic");
    const int inner = micBar->height() - 4;
    auto micLevel = [&] {
        const QImage shot = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return LevelRows(shot, panel, micBar, kGreen);
    };
    ASSERT_TRUE(Await(20000, [&] { return micLevel() > inner / 10; }));
    ASSERT_TRUE(chkStereo->isEnabled() && chkMic->isEnabled());

    server.Kill();
    ASSERT_TRUE(Await(20000, [&] { return !chkStereo->isEnabled() && !chkMic->isEnabled(); }));
    EXPECT_FALSE(chkMic->toolTip().isEmpty());
    EXPECT_EQ(chkMic->toolTip(), chkStereo->toolTip());
    EXPECT_TRUE(Await(5000, [&] { return micLevel() == 0; }));
    for (int id : {1, 2}) {
        EXPECT_EQ(1, log->Count(LOG_WARNING, "sound inputs: the sound server went away (source " + std::to_string(id) +
                                                 "); its input is silent until it is back\n"));
    }
    // Away for three seconds: asked about once a second, not in a busy loop.
    const int asksBefore = log->Count(LOG_DEBUG, "sound inputs: asking for the sound server\n");
    Await(3000, [] { return false; });
    const int asks = log->Count(LOG_DEBUG, "sound inputs: asking for the sound server\n") - asksBefore;
    EXPECT_GE(asks, 1);
    EXPECT_LE(asks, 4);

    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(Await(20000, [&] { return chkStereo->isEnabled() && chkMic->isEnabled(); }));
    EXPECT_TRUE(chkMic->toolTip().isEmpty());
    EXPECT_TRUE(chkStereo->toolTip().isEmpty());
    EXPECT_TRUE(Await(20000, [&] { return micLevel() > inner / 10; }));
    // A recording has the microphone's tone again.
    collector.Clear();
    StartRecording();
    ASSERT_TRUE(Await(30000, [&] { return collector.Count() >= 20; }));
    StopRecording();
    std::lock_guard<std::mutex> hold(collector.mutex);
    EXPECT_TRUE(std::any_of(collector.last.begin(), collector.last.end(), [](int16_t v) { return v > 3000; }));
}

// The microphone's rate from the settings: the recording's rate unless a
// narrower one it can be taken at is asked for; anything else is told in the
// log and not used.
TEST(SoundInputs, TakesTheMicrophoneRateOfTheSettingsOnlyWhenItCanBeUsed)
{
    LogLines log;
    const struct {
        const char* value;
        int rate;
        bool warned;
    } cases[] = {
        {"", 44100, false},       {"44100", 44100, false},   {"22050", 22050, false},  {"11025", 11025, false},
        {"48000", 44100, true},   {"8000", 44100, true},     {"0", 44100, true},       {"-11025", 44100, true},
        {"11025abc", 44100, true}, {"abc", 44100, true},     {"1.1025e4", 44100, true}, {"011025", 11025, false},
        {"99999999999999999999", 44100, true}, {"4294978321", 44100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string warning = std::string("sound inputs: audio.mic_rate=") + c.value +
                                    " in the settings is not a rate the microphone can be taken at (44100, 22050 "
                                    "or 11025); it is taken at 44100 Hz\n";
        const int before = log.Count(LOG_WARNING, warning);
        EXPECT_EQ(c.rate, SoundInputs::MicRateFromSetting("audio.mic_rate", c.value));
        EXPECT_EQ(before + (c.warned ? 1 : 0), log.Count(LOG_WARNING, warning));
    }
    // Only those rates are taken, and not while the inputs are open.
    SoundInputs inputs;
    EXPECT_EQ(44100, inputs.MicRate());
    for (const int rate : {48000, 0, -44100, 88200, 11024}) {
        EXPECT_EQ(-1, inputs.SetMicRate(rate)) << rate;
        EXPECT_EQ(44100, inputs.MicRate());
    }
    EXPECT_EQ(0, inputs.SetMicRate(11025));
    EXPECT_EQ(11025, inputs.MicRate());
    ServerOverride nowhere("unix:/nonexistent/no-such-socket");
    inputs.Open();
    EXPECT_EQ(-1, inputs.SetMicRate(44100));
    EXPECT_EQ(11025, inputs.MicRate());
    inputs.Close();
    EXPECT_EQ(0, inputs.SetMicRate(44100));
    EXPECT_EQ(44100, inputs.MicRate());
}

TEST(PeakLevel, FollowsTheLargestMagnitudeUpTo60PercentOfFullScale)
{
    const PeakCase cases[] = {
        {{}, 0},
        {{0, 0, 0, 0}, 0},
        {{32767, -32767}, 100},
        {{0, -32768}, 100},
        {{-32768, -32768}, 100},
        {{9830, 0}, 50},
        {{0, -9830}, 50},
        {{1000, -999}, 5},
        {{19660}, 100},
        {{19659}, 99},
        {{-196, 100, 0}, 0},
        {{-197}, 1},
    };
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples.size() << " samples");
        EXPECT_EQ(c.level, SoundInputs::PeakLevel(c.samples.data(), int(c.samples.size())));
    }
    EXPECT_EQ(0, SoundInputs::PeakLevel(nullptr, 10));
}

} // namespace
