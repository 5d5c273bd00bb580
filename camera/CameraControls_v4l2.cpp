// Brightness, contrast and saturation through the device's integer controls.
#include "CameraControls_v4l2.h"

#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>

#include "CameraCapture.h"
#include "OS_Log.h"
#include "V4l2Syscalls.h"

namespace {
// Sets and reads picture controls as percentages of the range the device reports. Both public
// methods first have Query look up the control and its range, then leave the arithmetic to
// CameraCapture's static helpers. Nothing is kept between calls, so the range is read afresh each
// time.
uint32_t ControlId(CameraControls::Control control)
{
    switch (control) {
    case CameraControls::kBrightness: return V4L2_CID_BRIGHTNESS;
    case CameraControls::kContrast: return V4L2_CID_CONTRAST;
    case CameraControls::kSaturation: return V4L2_CID_SATURATION;
    }
    return 0;
}

// The control's description when it is an enabled integer control with a
// non-empty range.
bool Query(int fd, uint32_t id, bool forWriting, struct v4l2_queryctrl* query)
{
    memset(query, 0, sizeof(*query));
    query->id = id;
    if (GetV4l2Syscalls()->Ioctl(fd, VIDIOC_QUERYCTRL, query) < 0)
        return false;
    // Menus, switches and other types have no range in which a percentage makes sense.
    if (query->type != V4L2_CTRL_TYPE_INTEGER || (query->flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    if (forWriting && (query->flags & V4L2_CTRL_FLAG_READ_ONLY))
        return false;
    // An empty range is refused here, so PercentOf never returns its -1 to GetPercent.
    return query->maximum > query->minimum;
}
} // namespace

int CameraControls::SetPercent(int fd, Control control, int percent)
{
    struct v4l2_queryctrl query;
    if (!Query(fd, ControlId(control), true, &query))
        return -1;
    struct v4l2_control value;
    memset(&value, 0, sizeof(value));
    value.id = query.id;
    // The result lies between the 32-bit limits of the control, so the cast loses nothing; 50 on
    // 0..255 with step 1 writes 127.
    value.value = static_cast<int32_t>(
        CameraCapture::ControlValueOf(percent, query.minimum, query.maximum, query.step));
    if (GetV4l2Syscalls()->Ioctl(fd, VIDIOC_S_CTRL, &value) < 0) {
        LogDebug(&g_log, "Camera: control %.32s keeps its value: %s \n", reinterpret_cast<const char*>(query.name),
                 strerror(errno));
        return -1;
    }
    return 0;
}

int CameraControls::GetPercent(int fd, Control control, int* percent)
{
    struct v4l2_queryctrl query;
    if (!Query(fd, ControlId(control), false, &query))
        return -1;
    struct v4l2_control value;
    memset(&value, 0, sizeof(value));
    value.id = query.id;
    // *percent is written only after this succeeds, so a failure leaves the caller's value as it
    // was.
    if (GetV4l2Syscalls()->Ioctl(fd, VIDIOC_G_CTRL, &value) < 0)
        return -1;
    *percent = CameraCapture::PercentOf(value.value, query.minimum, query.maximum);
    return 0;
}
