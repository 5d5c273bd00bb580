// Camera discovery on V4L2: the /dev/video* nodes that capture and stream
// pictures, named by their driver, keyed by their /dev/v4l/by-id link where
// one names them alone.
#include "CameraInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>

#include "OS_Log.h"
#include "V4l2Syscalls.h"

namespace {
const char* const kDevDir = "/dev";
const char* const kByIdDir = "/dev/v4l/by-id";

// The number N of a "videoN" name, -1 for any other name.
long NodeNumber(const std::string& name)
{
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0 || name.size() > 5 + 9)
        return -1;
    long n = 0;
    for (size_t i = 5; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node's by-id link when exactly one link names it, else its /dev path.
std::string StablePath(V4l2Syscalls* sys, const std::string& node, const std::vector<std::string>& links)
{
    std::string found;
    int count = 0;
    for (const std::string& link : links) {
        std::string target;
        const std::string path = std::string(kByIdDir) + "/" + link;
        if (sys->ReadLink(path.c_str(), &target) < 0)
            continue;
        if (BaseName(target) == node) {
            found = path;
            count++;
        }
    }
    return count == 1 ? found : std::string(kDevDir) + "/" + node;
}
} // namespace

int EnumerateCameras(std::vector<CameraInfo>* cameras)
{
    if (!cameras)
        return -1;
    V4l2Syscalls* sys = GetV4l2Syscalls();
    std::vector<std::string> names;
    if (sys->ListDir(kDevDir, &names) < 0) {
        LogError(&g_log, "Camera: cannot list %s: %s \n", kDevDir, strerror(errno));
        return -1;
    }
    std::vector<std::pair<long, std::string>> nodes;
    for (const std::string& name : names) {
        const long n = NodeNumber(name);
        if (n >= 0)
            nodes.emplace_back(n, name);
    }
    std::sort(nodes.begin(), nodes.end());

    // Most machines without cameras have no by-id folder at all.
    std::vector<std::string> links;
    sys->ListDir(kByIdDir, &links);
    std::sort(links.begin(), links.end());

    for (const auto& node : nodes) {
        const std::string path = std::string(kDevDir) + "/" + node.second;
        const int fd = sys->Open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            LogDebug(&g_log, "Camera: %s: %s \n", path.c_str(), strerror(errno));
            continue;
        }
        struct v4l2_capability cap;
        memset(&cap, 0, sizeof(cap));
        const int rc = sys->Ioctl(fd, VIDIOC_QUERYCAP, &cap);
        sys->Close(fd);
        if (rc < 0)
            continue;
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
            continue;
        CameraInfo info;
        const char* card = reinterpret_cast<const char*>(cap.card);
        info.friendlyName.assign(card, strnlen(card, sizeof(cap.card)));
        info.devicePath = StablePath(sys, node.second, links);
        cameras->push_back(info);
    }
    return 0;
}
