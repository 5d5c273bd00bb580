// A user's keyboard and mouse on the test Wayland desktop, whose headless
// compositor has neither: a virtual keyboard and a virtual pointer on its
// seat. They must be there before the programs under test start (a program
// that finds no keyboard on the seat when it starts is given the keyboard's
// focus only when the focus next moves), so one process holds them for the
// desktop's whole run and takes the steps to perform over a socket:
//   wayland_input serve SOCKET     hold the devices; perform what comes
//   wayland_input send SOCKET STEP…  perform the steps, in order, and wait
// Steps:
//   key NAME      press and release a key (F1…F12, Tab, space, Return, Escape,
//                 Left, Right, Up, Down)
//   move X Y      put the pointer at pixel (X, Y) of the outputs' modes (their
//                 layout's coordinates at scale 1; at scale 2 twice those)
//   down, up      press or release the left button
//   click X Y     move there, press and release
//   wait MS       let MS milliseconds pass
// `send` exits with 0 when every step was performed, 1 otherwise.
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

struct Output {
    struct wl_output* output;
    int32_t x, y, width, height; // in the layout; size of the current mode
};

struct State {
    struct wl_seat* seat;
    struct zwp_virtual_keyboard_manager_v1* keyboards;
    struct zwlr_virtual_pointer_manager_v1* pointers;
    struct Output outputs[8];
    int nOutputs;
};

static void OutputGeometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph,
                           int32_t subpixel, const char* make, const char* model, int32_t transform)
{
    (void)o, (void)pw, (void)ph, (void)subpixel, (void)make, (void)model, (void)transform;
    struct Output* out = data;
    out->x = x;
    out->y = y;
}

static void OutputMode(void* data, struct wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t refresh)
{
    (void)o, (void)refresh;
    struct Output* out = data;
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        out->width = w;
        out->height = h;
    }
}

static void OutputDone(void* data, struct wl_output* o)
{
    (void)data, (void)o;
}

static void OutputScale(void* data, struct wl_output* o, int32_t factor)
{
    (void)data, (void)o, (void)factor;
}

static const struct wl_output_listener kOutputListener = {
    .geometry = OutputGeometry, .mode = OutputMode, .done = OutputDone, .scale = OutputScale};

static void Global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    struct State* s = data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        s->keyboards = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
    } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        s->pointers = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface,
                                       version < 2 ? version : 2);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && s->nOutputs < 8) {
        struct Output* out = &s->outputs[s->nOutputs++];
        out->output = wl_registry_bind(registry, name, &wl_output_interface, 2);
        wl_output_add_listener(out->output, &kOutputListener, out);
    }
}

static void GlobalRemove(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kRegistryListener = {.global = Global, .global_remove = GlobalRemove};

static uint32_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static int KeyCode(const char* name)
{
    static const struct {
        const char* name;
        int code;
    } keys[] = {
        {"F1", KEY_F1},       {"F2", KEY_F2},       {"F3", KEY_F3},       {"F4", KEY_F4},   {"F5", KEY_F5},
        {"F6", KEY_F6},       {"F7", KEY_F7},       {"F8", KEY_F8},       {"F9", KEY_F9},   {"F10", KEY_F10},
        {"F11", KEY_F11},     {"F12", KEY_F12},     {"Tab", KEY_TAB},     {"space", KEY_SPACE},
        {"Return", KEY_ENTER}, {"Escape", KEY_ESC}, {"Left", KEY_LEFT},   {"Right", KEY_RIGHT},
        {"Up", KEY_UP},       {"Down", KEY_DOWN},
    };
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
        if (strcmp(keys[i].name, name) == 0)
            return keys[i].code;
    return -1;
}

// The keymap a US keyboard has, resolved by the compositor and the clients
// from the system's keyboard descriptions.
static int SendKeymap(struct zwp_virtual_keyboard_v1* keyboard)
{
    static const char kKeymap[] = "xkb_keymap {\n"
                                  "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                                  "  xkb_types { include \"complete\" };\n"
                                  "  xkb_compat { include \"complete\" };\n"
                                  "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
                                  "};\n";
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, kKeymap, sizeof kKeymap) != (ssize_t)sizeof kKeymap) {
        perror("wayland_input: keymap");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, sizeof kKeymap);
    close(fd);
    return 0;
}

struct Devices {
    struct wl_display* display;
    struct zwp_virtual_keyboard_v1* keyboard;
    struct zwlr_virtual_pointer_v1* pointer;
    int32_t left, top, right, bottom; // the output layout
};

// Performs the steps; 0, or -1 with the cause in `error`.
static int Perform(struct Devices* d, int argc, char** argv, char* error, size_t errorSize)
{
    for (int i = 0; i < argc; i++) {
        const char* step = argv[i];
        if (strcmp(step, "key") == 0 && i + 1 < argc) {
            const int code = KeyCode(argv[++i]);
            if (code < 0) {
                snprintf(error, errorSize, "no key %s", argv[i]);
                return -1;
            }
            zwp_virtual_keyboard_v1_key(d->keyboard, NowMs(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
            wl_display_roundtrip(d->display);
            zwp_virtual_keyboard_v1_key(d->keyboard, NowMs(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
        } else if ((strcmp(step, "move") == 0 || strcmp(step, "click") == 0) && i + 2 < argc) {
            const int x = atoi(argv[i + 1]), y = atoi(argv[i + 2]);
            i += 2;
            if (x < d->left || y < d->top || x >= d->right || y >= d->bottom) {
                snprintf(error, errorSize, "%d,%d is off the outputs", x, y);
                return -1;
            }
            zwlr_virtual_pointer_v1_motion_absolute(d->pointer, NowMs(), (uint32_t)(x - d->left),
                                                    (uint32_t)(y - d->top), (uint32_t)(d->right - d->left),
                                                    (uint32_t)(d->bottom - d->top));
            zwlr_virtual_pointer_v1_frame(d->pointer);
            if (strcmp(step, "click") == 0) {
                wl_display_roundtrip(d->display);
                zwlr_virtual_pointer_v1_button(d->pointer, NowMs(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
                zwlr_virtual_pointer_v1_frame(d->pointer);
                wl_display_roundtrip(d->display);
                zwlr_virtual_pointer_v1_button(d->pointer, NowMs(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
                zwlr_virtual_pointer_v1_frame(d->pointer);
            }
        } else if (strcmp(step, "down") == 0 || strcmp(step, "up") == 0) {
            zwlr_virtual_pointer_v1_button(d->pointer, NowMs(), BTN_LEFT,
                                           step[0] == 'd' ? WL_POINTER_BUTTON_STATE_PRESSED
                                                          : WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(d->pointer);
        } else if (strcmp(step, "wait") == 0 && i + 1 < argc) {
            wl_display_roundtrip(d->display);
            usleep((useconds_t)atoi(argv[++i]) * 1000);
        } else {
            snprintf(error, errorSize, "cannot do \"%s\"", step);
            return -1;
        }
        if (wl_display_roundtrip(d->display) < 0) {
            snprintf(error, errorSize, "the compositor refused \"%s\"", step);
            return -1;
        }
    }
    return 0;
}

static int Serve(const char* path)
{
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wayland_input: no Wayland compositor to connect to\n");
        return 1;
    }
    struct State s;
    memset(&s, 0, sizeof s);
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &s);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (!s.seat || !s.keyboards || !s.pointers || s.nOutputs == 0) {
        fprintf(stderr, "wayland_input: the compositor offers no seat, virtual keyboard, virtual pointer or output\n");
        return 1;
    }
    struct Devices d;
    memset(&d, 0, sizeof d);
    d.display = display;
    d.left = s.outputs[0].x;
    d.top = s.outputs[0].y;
    d.right = d.left + s.outputs[0].width;
    d.bottom = d.top + s.outputs[0].height;
    for (int i = 1; i < s.nOutputs; i++) {
        const struct Output* o = &s.outputs[i];
        d.left = o->x < d.left ? o->x : d.left;
        d.top = o->y < d.top ? o->y : d.top;
        d.right = o->x + o->width > d.right ? o->x + o->width : d.right;
        d.bottom = o->y + o->height > d.bottom ? o->y + o->height : d.bottom;
    }
    d.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboards, s.seat);
    d.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s.pointers, s.seat);
    if (SendKeymap(d.keyboard) < 0 || wl_display_roundtrip(display) < 0)
        return 1;

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (listener < 0 || strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "wayland_input: cannot listen on %s\n", path);
        return 1;
    }
    strcpy(addr.sun_path, path);
    unlink(path);
    if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 4) != 0) {
        perror("wayland_input: listen");
        return 1;
    }
    fprintf(stderr, "wayland_input: serving on %s\n", path);
    for (;;) {
        // The compositor's events are read as they come (the outputs may
        // change); a step list is taken whole from each connection.
        struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {listener, POLLIN, 0}};
        wl_display_flush(display);
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & (POLLERR | POLLHUP))
            return 0; // the compositor went away
        if ((fds[0].revents & POLLIN) && wl_display_dispatch(display) < 0)
            return 0;
        if (!(fds[1].revents & POLLIN))
            continue;
        int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        char line[4096];
        size_t used = 0;
        ssize_t n;
        while (used < sizeof line - 1 && (n = read(conn, line + used, sizeof line - 1 - used)) > 0) {
            used += (size_t)n;
            if (memchr(line, '\n', used))
                break;
        }
        line[used] = '\0';
        char* argv[256];
        int argc = 0;
        for (char* tok = strtok(line, " \n"); tok && argc < 256; tok = strtok(NULL, " \n"))
            argv[argc++] = tok;
        char error[256] = "";
        const char* answer = Perform(&d, argc, argv, error, sizeof error) == 0 ? "ok\n" : error;
        if (write(conn, answer, strlen(answer)) < 0)
            perror("wayland_input: answer");
        close(conn);
    }
}

static int Send(const char* path, int argc, char** argv)
{
    char line[4096] = "";
    size_t used = 0;
    for (int i = 0; i < argc; i++) {
        const int n = snprintf(line + used, sizeof line - used, "%s%s", i ? " " : "", argv[i]);
        if (n < 0 || (size_t)n >= sizeof line - used)
            return 2;
        used += (size_t)n;
    }
    line[used++] = '\n';
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof addr.sun_path)
        return 1;
    strcpy(addr.sun_path, path);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("wayland_input: connect");
        return 1;
    }
    if (write(fd, line, used) != (ssize_t)used)
        return 1;
    char answer[256];
    ssize_t n = read(fd, answer, sizeof answer - 1);
    close(fd);
    if (n <= 0)
        return 1;
    answer[n] = '\0';
    if (strcmp(answer, "ok\n") != 0) {
        fprintf(stderr, "wayland_input: %s\n", answer);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "serve") == 0)
        return Serve(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "send") == 0)
        return Send(argv[2], argc - 3, argv + 3);
    fprintf(stderr, "usage: wayland_input serve SOCKET | send SOCKET STEP…\n"
                    "  steps: key NAME | move X Y | down | up | click X Y | wait MS\n");
    return 2;
}
