// System-wide shortcuts on the test X server, pressed with xdotool while a
// window of another X client has the focus.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "GlobalShortcut.h"
#include "LogLines.h"
#include "OS_Log.h"
#include "TestProcess.h"

namespace {
// Counts the activations of a shortcut.
struct Counter {
    explicit Counter(GlobalShortcut* s)
    {
        QObject::connect(s, &GlobalShortcut::activated, [this] { count++; });
    }
    int count = 0;
};

// Another program on the same display: a window that takes the focus, and
// key grabs of its own.
class OtherClient {
public:
    OtherClient()
    {
        m_conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_conn))
            return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_syms = xcb_key_symbols_alloc(m_conn);
    }
    ~OtherClient()
    {
        if (m_syms)
            xcb_key_symbols_free(m_syms);
        xcb_disconnect(m_conn);
    }
    bool Ok() const { return !xcb_connection_has_error(m_conn) && m_syms; }

    // A plain window that gets the keyboard focus; true when it has it.
    bool Focus()
    {
        if (!m_window) {
            m_window = xcb_generate_id(m_conn);
            const uint32_t values[] = {m_screen->white_pixel, 1, XCB_EVENT_MASK_KEY_PRESS};
            xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, m_screen->root, 20, 20, 200, 100, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
            xcb_map_window(m_conn, m_window);
            Sync();
        }
        xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr);
        bool focused = r && r->focus == m_window;
        free(r);
        return focused;
    }

    xcb_keycode_t Code(xcb_keysym_t sym)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_syms, sym);
        xcb_keycode_t c = codes ? codes[0] : 0;
        free(codes);
        return c;
    }

    // The X error code of a grab of `sym` with exactly `mods`, 0 when it was taken.
    int Grab(xcb_keysym_t sym, uint16_t mods)
    {
        xcb_generic_error_t* err = xcb_request_check(
            m_conn, xcb_grab_key_checked(m_conn, 1, m_screen->root, mods, Code(sym), XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC));
        int code = err ? err->error_code : 0;
        free(err);
        return code;
    }
    void Ungrab(xcb_keysym_t sym, uint16_t mods)
    {
        xcb_ungrab_key(m_conn, Code(sym), m_screen->root, mods);
        Sync();
    }

    // The modifier bit Num Lock sets on this server.
    uint16_t NumLockMask()
    {
        xcb_keycode_t num = Code(XK_Num_Lock);
        xcb_get_modifier_mapping_reply_t* map =
            xcb_get_modifier_mapping_reply(m_conn, xcb_get_modifier_mapping(m_conn), nullptr);
        uint16_t mask = 0;
        if (map) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
            for (int i = 0; i < map->keycodes_per_modifier * 8; i++)
                if (num && codes[i] == num)
                    mask = uint16_t(1u << (i / map->keycodes_per_modifier));
        }
        free(map);
        return mask;
    }

    // The keyboard's modifier state now, locks included.
    uint16_t State()
    {
        xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(m_conn, xcb_query_pointer(m_conn, m_screen->root),
                                                               nullptr);
        uint16_t s = r ? r->mask & 0xff : 0;
        free(r);
        return s;
    }

    // True when a press of `sym` reached this client within the time-out.
    bool GotPress(xcb_keysym_t sym, int timeoutMs = 10000)
    {
        const xcb_keycode_t code = Code(sym);
        return WaitFor(timeoutMs, [&] {
            bool got = false;
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_conn)) {
                if ((e->response_type & 0x7f) == XCB_KEY_PRESS &&
                    reinterpret_cast<xcb_key_press_event_t*>(e)->detail == code)
                    got = true;
                free(e);
            }
            return got;
        });
    }

    void Sync() { free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
    xcb_key_symbols_t* m_syms = nullptr;
    xcb_window_t m_window = 0;
};

void Key(const std::string& keys)
{
    int rc = -1;
    RunCommand({"xdotool", "key", keys}, &rc);
    ASSERT_EQ(rc, 0) << "xdotool key " << keys;
}

// Runs the event loop until `done` holds or 10 s have passed.
template <class Done>
bool Pump(Done done)
{
    return WaitFor(10000, [&] {
        QCoreApplication::processEvents();
        return done();
    });
}

class GlobalShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_log = new LogLines;
        static int argc = 1;
        static char name[] = "global_shortcut_test";
        static char* argv[] = {name, nullptr};
        s_app = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete s_app;
        s_app = nullptr;
        delete s_log;
        s_log = nullptr;
    }
    void SetUp() override
    {
        s_log->Clear();
        ASSERT_TRUE(m_other.Ok());
        ASSERT_TRUE(m_other.Focus());
    }

    // Presses `keys`, then F9 as a marker; returns once the marker's shortcut
    // has fired, so every event of `keys` has been handled by then.
    void PressAndSettle(const std::string& keys)
    {
        GlobalShortcut marker(QKeySequence(Qt::Key_F9));
        ASSERT_TRUE(marker.isEnabled());
        Counter markers(&marker);
        Key(keys);
        Key("F9");
        ASSERT_TRUE(Pump([&] { return markers.count > 0; })) << "the marker key never arrived";
        EXPECT_EQ(markers.count, 1);
    }

    // The error lines logged since the test began (or since Clear()).
    static std::string Errors() { return s_log->Text(LOG_ERROR); }

    static LogLines* s_log;
    static QGuiApplication* s_app;
    OtherClient m_other;
};
LogLines* GlobalShortcutTest::s_log = nullptr;
QGuiApplication* GlobalShortcutTest::s_app = nullptr;
} // namespace

TEST_F(GlobalShortcutTest, FiresOnceForItsOwnKeyOnly)
{
    struct Case {
        QKeySequence shortcut;
        const char* keys;
        int fires;
    };
    const Case cases[] = {
        {QKeySequence(Qt::Key_F3), "F3", 1},
        {QKeySequence(Qt::Key_F3), "F4", 0},
        {QKeySequence(Qt::Key_F3), "shift+F3", 0},
        {QKeySequence(Qt::Key_F3), "ctrl+F3", 0},
        {QKeySequence(Qt::Key_F4), "F4", 1},
        {QKeySequence(Qt::Key_F4), "F3", 0},
        {QKeySequence(Qt::SHIFT | Qt::Key_F5), "shift+F5", 1},
        {QKeySequence(Qt::SHIFT | Qt::Key_F5), "F5", 0},
        {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K), "ctrl+alt+k", 1},
        {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K), "k", 0},
        {QKeySequence(Qt::META | Qt::Key_Pause), "super+Pause", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortcut.toString().toStdString() + " pressing " + c.keys);
        GlobalShortcut shortcut(c.shortcut);
        EXPECT_EQ(shortcut.shortcut(), c.shortcut);
        ASSERT_TRUE(shortcut.isEnabled()) << Errors();
        Counter counter(&shortcut);
        PressAndSettle(c.keys);
        EXPECT_EQ(counter.count, c.fires);
    }
    EXPECT_EQ(Errors(), "");
}

TEST_F(GlobalShortcutTest, FiresWithNumLockAndCapsLockOn)
{
    const uint16_t numLock = m_other.NumLockMask();
    ASSERT_NE(numLock, 0) << "the server has no Num Lock modifier";
    struct Case {
        std::vector<std::string> locks;
        uint16_t state;
    };
    const Case cases[] = {
        {{"Num_Lock"}, numLock},
        {{"Caps_Lock"}, XCB_MOD_MASK_LOCK},
        {{"Num_Lock", "Caps_Lock"}, uint16_t(numLock | XCB_MOD_MASK_LOCK)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(m_other.State(), 0);
        GlobalShortcut f3(QKeySequence(Qt::Key_F3));
        GlobalShortcut f4(QKeySequence(Qt::Key_F4));
        Counter pressed3(&f3);
        Counter pressed4(&f4);
        // Toggled on here, and off again whatever happens below.
        struct Unlock {
            const std::vector<std::string>& keys;
            ~Unlock()
            {
                for (const std::string& k : keys)
                    RunCommand({"xdotool", "key", k});
            }
        } unlock{c.locks};
        for (const std::string& k : c.locks)
            Key(k);
        ASSERT_TRUE(WaitFor(5000, [&] { return m_other.State() == c.state; })) << m_other.State();

        PressAndSettle("F3");
        EXPECT_EQ(pressed3.count, 1);
        EXPECT_EQ(pressed4.count, 0);
        PressAndSettle("F4");
        EXPECT_EQ(pressed3.count, 1);
        EXPECT_EQ(pressed4.count, 1);
        PressAndSettle("shift+F3");
        EXPECT_EQ(pressed3.count, 1);
    }
    EXPECT_EQ(Errors(), "");
}

TEST_F(GlobalShortcutTest, KeyIsFreeForOthersOnceLetGo)
{
    const uint16_t numLock = m_other.NumLockMask();
    const std::vector<uint16_t> variants = {0, XCB_MOD_MASK_LOCK, numLock, uint16_t(numLock | XCB_MOD_MASK_LOCK)};
    auto shortcut = std::make_unique<GlobalShortcut>(QKeySequence(Qt::Key_F3));
    ASSERT_TRUE(shortcut->isEnabled());
    // Held in every lock state while it lives.
    for (uint16_t m : variants)
        EXPECT_EQ(m_other.Grab(XK_F3, m), XCB_ACCESS) << "modifiers " << m;

    // A second shortcut on the same key shares it; the key stays held and
    // works when one of them goes.
    auto twin = std::make_unique<GlobalShortcut>(QKeySequence(Qt::Key_F3));
    ASSERT_TRUE(twin->isEnabled());
    Counter twinPressed(twin.get());
    shortcut.reset();
    EXPECT_EQ(m_other.Grab(XK_F3, 0), XCB_ACCESS);
    PressAndSettle("F3");
    EXPECT_EQ(twinPressed.count, 1);

    // Changing the key lets the old one go at once.
    ASSERT_TRUE(twin->setShortcut(QKeySequence(Qt::Key_F6)));
    EXPECT_EQ(twin->shortcut(), QKeySequence(Qt::Key_F6));
    for (uint16_t m : variants) {
        EXPECT_EQ(m_other.Grab(XK_F3, m), 0) << "modifiers " << m;
        EXPECT_EQ(m_other.Grab(XK_F6, m), XCB_ACCESS) << "modifiers " << m;
    }
    for (uint16_t m : variants)
        m_other.Ungrab(XK_F3, m);

    twin.reset();
    for (uint16_t m : variants)
        EXPECT_EQ(m_other.Grab(XK_F6, m), 0) << "modifiers " << m;
    for (uint16_t m : variants)
        m_other.Ungrab(XK_F6, m);
    EXPECT_EQ(Errors(), "");
}

TEST_F(GlobalShortcutTest, KeyHeldByAnotherProgramGivesAnErrorLine)
{
    const uint16_t numLock = m_other.NumLockMask();
    // The other program holds F3 outright, or only with Caps Lock on: either
    // way this program takes nothing of the key.
    for (uint16_t held : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), numLock}) {
        SCOPED_TRACE(held);
        s_log->Clear();
        ASSERT_EQ(m_other.Grab(XK_F3, held), 0);
        GlobalShortcut shortcut(QKeySequence(Qt::Key_F3));
        EXPECT_FALSE(shortcut.isEnabled());
        EXPECT_TRUE(s_log->Has(LOG_ERROR, "F3 is held by another program")) << Errors();
        shortcut.setEnabled(true);
        EXPECT_FALSE(shortcut.isEnabled());
        EXPECT_FALSE(shortcut.setShortcut(QKeySequence(Qt::Key_F3)));

        // None of the lock states was kept by this program.
        OtherClient third;
        ASSERT_TRUE(third.Ok());
        for (uint16_t m : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), numLock, uint16_t(numLock | XCB_MOD_MASK_LOCK)}) {
            if (m != held) {
                EXPECT_EQ(third.Grab(XK_F3, m), 0) << "modifiers " << m;
                third.Ungrab(XK_F3, m);
            }
        }

        m_other.Ungrab(XK_F3, held);
        EXPECT_TRUE(shortcut.setShortcut(QKeySequence(Qt::Key_F3)));
        EXPECT_TRUE(shortcut.isEnabled());
    }

    // The other program's grab keeps working: the key goes to it, not here.
    ASSERT_EQ(m_other.Grab(XK_F3, 0), 0);
    GlobalShortcut shortcut(QKeySequence(Qt::Key_F3));
    Counter counter(&shortcut);
    PressAndSettle("F3");
    EXPECT_EQ(counter.count, 0);
    EXPECT_TRUE(m_other.GotPress(XK_F3));
    m_other.Ungrab(XK_F3, 0);
}

TEST_F(GlobalShortcutTest, SequencesWithoutASystemKeyStayDisabled)
{
    struct Case {
        QKeySequence sequence;
        const char* error;
    };
    const Case cases[] = {
        {QKeySequence(QKeyCombination(Qt::CTRL | Qt::Key_A), QKeyCombination(Qt::Key_B)), "not a single key"},
        {QKeySequence(Qt::Key_unknown), "not a single key"},
        {QKeySequence(Qt::Key_LaunchMedia), "has no X11 key"},
        {QKeySequence(Qt::Key_F35), "no key on this keyboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence.toString().toStdString());
        s_log->Clear();
        GlobalShortcut shortcut(c.sequence);
        EXPECT_FALSE(shortcut.isEnabled());
        EXPECT_TRUE(s_log->Has(LOG_ERROR, c.error)) << Errors();
        shortcut.setEnabled(true);
        EXPECT_FALSE(shortcut.isEnabled());
        // It can still be given a good key.
        EXPECT_TRUE(shortcut.setShortcut(QKeySequence(Qt::Key_F3)));
        EXPECT_TRUE(shortcut.isEnabled());
    }

    s_log->Clear();
    GlobalShortcut none;
    EXPECT_FALSE(none.isEnabled());
    EXPECT_TRUE(none.setShortcut(QKeySequence()));
    EXPECT_FALSE(none.isEnabled());
    EXPECT_EQ(Errors(), "");
}

TEST_F(GlobalShortcutTest, DisabledShortcutKeepsItsKeyAndStaysQuiet)
{
    GlobalShortcut shortcut(QKeySequence(Qt::Key_F3));
    Counter counter(&shortcut);
    shortcut.setDisabled();
    EXPECT_FALSE(shortcut.isEnabled());
    EXPECT_EQ(m_other.Grab(XK_F3, 0), XCB_ACCESS);
    PressAndSettle("F3");
    EXPECT_EQ(counter.count, 0);

    shortcut.setEnabled();
    EXPECT_TRUE(shortcut.isEnabled());
    PressAndSettle("F3");
    EXPECT_EQ(counter.count, 1);
}

TEST_F(GlobalShortcutTest, ReceiverMayDeleteTheShortcut)
{
    // The only shortcut deletes itself when it fires, then another one is made.
    GlobalShortcut* shortcut = new GlobalShortcut(QKeySequence(Qt::Key_F3));
    bool fired = false;
    std::unique_ptr<GlobalShortcut> next;
    QObject::connect(shortcut, &GlobalShortcut::activated, [&] {
        fired = true;
        delete shortcut;
        next = std::make_unique<GlobalShortcut>(QKeySequence(Qt::Key_F4));
    });
    Key("F3");
    ASSERT_TRUE(Pump([&] { return fired; }));
    EXPECT_EQ(m_other.Grab(XK_F3, 0), 0);
    m_other.Ungrab(XK_F3, 0);
    ASSERT_TRUE(next && next->isEnabled());
    Counter counter(next.get());
    Key("F4");
    EXPECT_TRUE(Pump([&] { return counter.count == 1; }));
}
