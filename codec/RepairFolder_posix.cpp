#include "RepairFolder.h"

#include <cerrno>
#include <cstring>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "OS_Log.h"

RepairFolder::Kind RepairFolder::KindOf(const std::string& path, uint64_t* device, uint64_t* inode)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0) {
        if (errno != ENOENT)
            LogError(&g_log, "cannot look at %s: %s\n", path.c_str(), strerror(errno));
        return Kind::kMissing;
    }
    if (S_ISLNK(st.st_mode))
        return Kind::kLink;
    if (!S_ISREG(st.st_mode))
        return Kind::kOther;
    if (device)
        *device = static_cast<uint64_t>(st.st_dev);
    if (inode)
        *inode = static_cast<uint64_t>(st.st_ino);
    return Kind::kRegular;
}

int64_t RepairFolder::FreeBytes(const std::string& folder)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) < 0) {
        LogError(&g_log, "cannot tell the free space of %s: %s\n", folder.c_str(), strerror(errno));
        return -1;
    }
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

int64_t RepairFolder::SizeLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) < 0) {
        LogError(&g_log, "cannot tell the file size limit: %s\n", strerror(errno));
        return -1;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
}

int RepairFolder::Rename(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) < 0) {
        LogError(&g_log, "cannot rename %s to %s: %s\n", from.c_str(), to.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int RepairFolder::Remove(const std::string& path)
{
    if (unlink(path.c_str()) < 0) {
        LogError(&g_log, "cannot remove %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
