/* Loaded into xdg-desktop-portal-wlr only, in the test desktop (LD_PRELOAD).
 *
 * The portal (0.7) refuses to start a cast unless the compositor announces a
 * DMA-BUF buffer for screencopy frames, and a compositor drawing with the
 * software renderer never does. This library wraps the listener the portal
 * gives to every zwlr_screencopy_frame_v1 and repeats each shm "buffer"
 * announcement as a "linux_dmabuf" one of the same format and size. With no
 * DMA-BUF device to allocate from, the portal then offers shared memory only,
 * which is what the compositor can fill. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wayland-client-core.h>

/* The event handlers of zwlr_screencopy_frame_v1 version 3, in protocol order. */
struct frame_listener {
    void (*buffer)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width,
                   uint32_t height, uint32_t stride);
    void (*flags)(void *data, struct wl_proxy *frame, uint32_t flags);
    void (*ready)(void *data, struct wl_proxy *frame, uint32_t tv_sec_hi, uint32_t tv_sec_lo,
                  uint32_t tv_nsec);
    void (*failed)(void *data, struct wl_proxy *frame);
    void (*damage)(void *data, struct wl_proxy *frame, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height);
    void (*linux_dmabuf)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width,
                         uint32_t height);
    void (*buffer_done)(void *data, struct wl_proxy *frame);
};

typedef int (*add_listener_fn)(struct wl_proxy *, void (**)(void), void *);

/* The portal registers one static listener for all its frames. */
static const struct frame_listener *portal_listener;

/* wl_shm names its two oldest formats 0 and 1; every other one is the DRM code. */
static uint32_t drm_format(uint32_t shm_format)
{
    if (shm_format == 0)
        return 0x34325241; /* DRM_FORMAT_ARGB8888 */
    if (shm_format == 1)
        return 0x34325258; /* DRM_FORMAT_XRGB8888 */
    return shm_format;
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride)
{
    portal_listener->buffer(data, frame, format, width, height, stride);
    if (portal_listener->linux_dmabuf)
        portal_listener->linux_dmabuf(data, frame, drm_format(format), width, height);
}

static void on_flags(void *data, struct wl_proxy *frame, uint32_t flags)
{
    portal_listener->flags(data, frame, flags);
}

static void on_ready(void *data, struct wl_proxy *frame, uint32_t hi, uint32_t lo, uint32_t ns)
{
    portal_listener->ready(data, frame, hi, lo, ns);
}

static void on_failed(void *data, struct wl_proxy *frame)
{
    portal_listener->failed(data, frame);
}

static void on_damage(void *data, struct wl_proxy *frame, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h)
{
    if (portal_listener->damage)
        portal_listener->damage(data, frame, x, y, w, h);
}

static void on_linux_dmabuf(void *data, struct wl_proxy *frame, uint32_t format, uint32_t w,
                            uint32_t h)
{
    if (portal_listener->linux_dmabuf)
        portal_listener->linux_dmabuf(data, frame, format, w, h);
}

static void on_buffer_done(void *data, struct wl_proxy *frame)
{
    if (portal_listener->buffer_done)
        portal_listener->buffer_done(data, frame);
}

static const struct frame_listener wrapper = {
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_linux_dmabuf, on_buffer_done,
};

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data)
{
    static add_listener_fn next;
    if (!next) {
        next = (add_listener_fn)dlsym(RTLD_NEXT, "wl_proxy_add_listener");
        if (!next) {
            fprintf(stderr, "shm_as_dmabuf: wl_proxy_add_listener not found: %s\n", dlerror());
            return -1;
        }
    }
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        portal_listener = (const struct frame_listener *)implementation;
        return next(proxy, (void (**)(void))&wrapper, data);
    }
    return next(proxy, implementation, data);
}
