// System-wide keys on X11: a passive key grab on every root window, one for
// each state of Num Lock and Caps Lock, on the application's own connection;
// one native event filter turns the grabbed key presses into activated().
#include "GlobalShortcut.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "OS_Log.h"

namespace {
// Shift, Lock, Control and Mod1 to Mod5: the state bits that are modifiers
// (the rest are mouse buttons).
constexpr uint16_t kModifierBits = 0xff;

xcb_connection_t* Connection()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

std::vector<xcb_window_t> Roots(xcb_connection_t* conn)
{
    std::vector<xcb_window_t> roots;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it))
        roots.push_back(it.data->root);
    return roots;
}

xcb_keysym_t KeysymOf(Qt::Key key, Qt::KeyboardModifiers mods)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + (key - Qt::Key_F1);
    if (mods & Qt::KeypadModifier) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9)
            return XK_KP_0 + (key - Qt::Key_0);
        switch (key) {
        case Qt::Key_Enter: return XK_KP_Enter;
        case Qt::Key_Plus: return XK_KP_Add;
        case Qt::Key_Minus: return XK_KP_Subtract;
        case Qt::Key_Asterisk: return XK_KP_Multiply;
        case Qt::Key_Slash: return XK_KP_Divide;
        case Qt::Key_Period: return XK_KP_Decimal;
        default: break;
        }
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    // Latin-1 keys share their codes with their keysyms.
    if ((key >= 0x20 && key <= 0x7e) || (key >= 0xa0 && key <= 0xff))
        return xcb_keysym_t(key);
    struct Pair {
        Qt::Key key;
        xcb_keysym_t sym;
    };
    static const Pair pairs[] = {
        {Qt::Key_Escape, XK_Escape},     {Qt::Key_Tab, XK_Tab},         {Qt::Key_Backtab, XK_ISO_Left_Tab},
        {Qt::Key_Backspace, XK_BackSpace}, {Qt::Key_Return, XK_Return}, {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},     {Qt::Key_Delete, XK_Delete},   {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},       {Qt::Key_SysReq, XK_Sys_Req},  {Qt::Key_Clear, XK_Clear},
        {Qt::Key_Home, XK_Home},         {Qt::Key_End, XK_End},         {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},             {Qt::Key_Right, XK_Right},     {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Prior},      {Qt::Key_PageDown, XK_Next},   {Qt::Key_Menu, XK_Menu},
        {Qt::Key_Help, XK_Help},         {Qt::Key_ScrollLock, XK_Scroll_Lock},
    };
    for (const Pair& p : pairs)
        if (p.key == key)
            return p.sym;
    return XCB_NO_SYMBOL;
}

uint16_t ModifiersOf(Qt::KeyboardModifiers mods)
{
    uint16_t x = 0;
    if (mods & Qt::ShiftModifier)
        x |= XCB_MOD_MASK_SHIFT;
    if (mods & Qt::ControlModifier)
        x |= XCB_MOD_MASK_CONTROL;
    if (mods & Qt::AltModifier)
        x |= XCB_MOD_MASK_1;
    if (mods & Qt::MetaModifier)
        x |= XCB_MOD_MASK_4;
    return x;
}

// The modifier bit Num Lock sets, from the server's modifier mapping; 0 when
// no modifier carries it.
uint16_t NumLockMask(xcb_connection_t* conn, xcb_key_symbols_t* syms)
{
    xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(syms, XK_Num_Lock);
    if (!numLock)
        return 0;
    uint16_t mask = 0;
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (map) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
        const int per = map->keycodes_per_modifier;
        const int n = std::min(xcb_get_modifier_mapping_keycodes_length(map), per * 8);
        for (int i = 0; i < n; i++)
            for (const xcb_keycode_t* k = numLock; *k != XCB_NO_SYMBOL; k++)
                if (codes[i] != 0 && codes[i] == *k)
                    mask |= uint16_t(1u << (i / per));
    }
    free(map);
    free(numLock);
    return mask;
}

QByteArray Name(const QKeySequence& s)
{
    return s.toString(QKeySequence::PortableText).toUtf8();
}

// The four states of Num Lock and Caps Lock on top of `mods`.
std::vector<uint16_t> Variants(uint16_t mods, uint16_t numLock)
{
    std::vector<uint16_t> v{mods, uint16_t(mods | XCB_MOD_MASK_LOCK)};
    if (numLock) {
        v.push_back(uint16_t(mods | numLock));
        v.push_back(uint16_t(mods | numLock | XCB_MOD_MASK_LOCK));
    }
    return v;
}

void UngrabAll(xcb_connection_t* conn, xcb_keycode_t code, uint16_t mods, uint16_t numLock)
{
    for (xcb_window_t root : Roots(conn))
        for (uint16_t m : Variants(mods, numLock))
            xcb_ungrab_key(conn, code, root, m);
    // Round trip: the key is free for others when this returns.
    free(xcb_request_check(conn, xcb_no_operation_checked(conn)));
}
} // namespace

// Passes grabbed key presses to the shortcuts that hold them. One for the
// application, installed while any shortcut holds a key.
class GlobalShortcutFilter : public QAbstractNativeEventFilter {
public:
    static GlobalShortcutFilter* Instance() { return s_instance; }

    static GlobalShortcutFilter* Install()
    {
        if (!s_instance) {
            s_instance = new GlobalShortcutFilter;
            QCoreApplication::instance()->installNativeEventFilter(s_instance);
        }
        return s_instance;
    }

    // Another shortcut of this program that already holds the key.
    const GlobalShortcut* Holder(quint32 key, quint32 mods) const
    {
        for (GlobalShortcut* s : m_shortcuts)
            if (s->m_nativeKey == key && s->m_nativeMods == mods)
                return s;
        return nullptr;
    }

    bool Holding() const { return !m_shortcuts.empty(); }
    // The Num Lock mask of the keys held now, 0 when none is held.
    uint16_t NumLock() const { return Holding() ? uint16_t(m_shortcuts[0]->m_nativeNumLock) : 0; }

    void Add(GlobalShortcut* s) { m_shortcuts.push_back(s); }

    // Forgets `s`; the filter goes away with its last shortcut.
    void Remove(GlobalShortcut* s)
    {
        m_shortcuts.erase(std::remove(m_shortcuts.begin(), m_shortcuts.end(), s), m_shortcuts.end());
        if (m_shortcuts.empty() && !m_dispatching)
            Drop();
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS || m_shortcuts.empty())
            return false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        const uint16_t mods = press->state & kModifierBits & ~(NumLock() | XCB_MOD_MASK_LOCK);
        std::vector<QPointer<GlobalShortcut>> hits;
        for (GlobalShortcut* s : m_shortcuts)
            if (s->m_nativeKey == press->detail && s->m_nativeMods == mods)
                hits.push_back(s);
        if (hits.empty())
            return false;
        // A receiver may delete or change any shortcut, this filter's last one too.
        m_dispatching = true;
        for (const QPointer<GlobalShortcut>& s : hits)
            if (s && s->isEnabled())
                emit s->activated();
        m_dispatching = false;
        if (m_shortcuts.empty())
            Drop();
        return true;
    }

    void Drop()
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        s_instance = nullptr;
        delete this;
    }

private:
    GlobalShortcutFilter() = default;

    static GlobalShortcutFilter* s_instance;
    std::vector<GlobalShortcut*> m_shortcuts;
    bool m_dispatching = false;
};

GlobalShortcutFilter* GlobalShortcutFilter::s_instance = nullptr;

int GlobalShortcut::Grab(QKeyCombination combination)
{
    const QByteArray name = Name(m_shortcut);
    xcb_connection_t* conn = Connection();
    if (!conn) {
        LogError(&g_log, "GlobalShortcut: no X11 application to take %s in\n", name.constData());
        return -1;
    }
    const xcb_keysym_t sym = KeysymOf(combination.key(), combination.keyboardModifiers());
    if (sym == XCB_NO_SYMBOL) {
        LogError(&g_log, "GlobalShortcut: %s has no X11 key\n", name.constData());
        return -1;
    }
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(conn);
    if (!syms) {
        LogError(&g_log, "GlobalShortcut: cannot read the keyboard mapping\n");
        return -1;
    }
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
    const xcb_keycode_t code = codes ? codes[0] : XCB_NO_SYMBOL;
    free(codes);
    // Every key held at once uses the same mask, the one the filter matches with.
    GlobalShortcutFilter* filter = GlobalShortcutFilter::Instance();
    const uint16_t numLock = filter && filter->Holding() ? filter->NumLock() : NumLockMask(conn, syms);
    xcb_key_symbols_free(syms);
    if (code == XCB_NO_SYMBOL) {
        LogError(&g_log, "GlobalShortcut: no key on this keyboard gives %s\n", name.constData());
        return -1;
    }

    const uint16_t mods = ModifiersOf(combination.keyboardModifiers());
    if (!(filter && filter->Holder(code, mods))) {
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_window_t root : Roots(conn))
            for (uint16_t m : Variants(mods, numLock))
                cookies.push_back(
                    xcb_grab_key_checked(conn, 1, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        int errorCode = 0;
        for (xcb_void_cookie_t c : cookies) {
            xcb_generic_error_t* err = xcb_request_check(conn, c);
            if (err && !errorCode)
                errorCode = err->error_code;
            free(err);
        }
        if (errorCode) {
            // What was taken goes back; the other program's grabs stay its own.
            UngrabAll(conn, code, mods, numLock);
            if (errorCode == XCB_ACCESS)
                LogError(&g_log, "GlobalShortcut: %s is held by another program\n", name.constData());
            else
                LogError(&g_log, "GlobalShortcut: cannot take %s (X error %d)\n", name.constData(), errorCode);
            return -1;
        }
    }
    m_nativeKey = code;
    m_nativeMods = mods;
    m_nativeNumLock = numLock;
    GlobalShortcutFilter::Install()->Add(this);
    return 0;
}

void GlobalShortcut::Ungrab()
{
    if (GlobalShortcutFilter* filter = GlobalShortcutFilter::Instance())
        filter->Remove(this);
    GlobalShortcutFilter* filter = GlobalShortcutFilter::Instance();
    xcb_connection_t* conn = Connection();
    if (conn && !(filter && filter->Holder(m_nativeKey, m_nativeMods)))
        UngrabAll(conn, xcb_keycode_t(m_nativeKey), uint16_t(m_nativeMods), uint16_t(m_nativeNumLock));
    m_nativeKey = 0;
    m_nativeMods = 0;
    m_nativeNumLock = 0;
}
