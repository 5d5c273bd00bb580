#include "AviRepair.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "AviChunk.h"
#include "AviInPlaceMend.h"
#include "AviLayout.h"
#include "AviRemux.h"
#include "OS_Log.h"
#include "RepairFile.h"
#include "RepairFolder.h"

namespace fs = std::filesystem;

namespace {

// Room a copy needs besides the packets and their index: header and slack.
constexpr int64_t kCopySlack = int64_t(1) << 20;

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Mends `path` by a copy that replaces it.
AviRemux::Outcome MendByCopy(RepairFile& original, const RepairFile::Facts& before, const AviLayout& l,
                             const std::string& path, const std::atomic<bool>* cancel)
{
    const fs::path name(path);
    const std::string folder = name.has_parent_path() ? name.parent_path().string() : std::string(".");
    RepairFile copy;
    if (copy.Create(folder, name.filename().string() + AviRepair::kCopyInfix) < 0)
        return copy.OutOfRoom() ? AviRemux::Outcome::kNoRoom : AviRemux::Outcome::kFailed;
    // Held while it is written, so that another start does not take it for a
    // copy left behind.
    copy.TryLock();
    AviRemux::Counts counts;
    std::string failure;
    AviRemux::Outcome outcome =
        AviRemux::Copy(original, std::min(l.dataEnd, l.fileSize), copy, cancel, &counts, &failure);
    if (outcome == AviRemux::Outcome::kDone && copy.TakeModeOf(before) < 0) {
        failure = "the copy cannot get the original's owner or permissions";
        outcome = AviRemux::Outcome::kFailed;
    }
    RepairFile::Facts after;
    if (outcome == AviRemux::Outcome::kDone
        && (original.Stat(&after) < 0 || after.size != before.size || after.changed_ns != before.changed_ns)) {
        failure = "it changed while it was copied";
        outcome = AviRemux::Outcome::kFailed;
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    if (outcome == AviRemux::Outcome::kDone
        && (RepairFolder::KindOf(path, &device, &inode) != RepairFolder::Kind::kRegular || device != before.device
            || inode != before.inode)) {
        failure = "its name was given to another file while it was copied";
        outcome = AviRemux::Outcome::kFailed;
    }
    if (outcome == AviRemux::Outcome::kDone && Cancelled(cancel))
        outcome = AviRemux::Outcome::kCancelled;
    if (outcome == AviRemux::Outcome::kDone && RepairFolder::Rename(copy.Path(), path) < 0) {
        failure = "the mended copy cannot replace it";
        outcome = AviRemux::Outcome::kFailed;
    }
    const std::string copyPath = copy.Path();
    copy.Close();
    if (outcome != AviRemux::Outcome::kDone) {
        RepairFolder::Remove(copyPath);
        if (outcome == AviRemux::Outcome::kFailed)
            LogError(&g_log, "cannot repair %s: %s; left as it is\n", path.c_str(), failure.c_str());
        else if (outcome == AviRemux::Outcome::kNoRoom)
            LogInfo(&g_log, "no room for a mended copy of %s (%s)\n", path.c_str(), failure.c_str());
        return outcome;
    }
    LogInfo(&g_log, "repaired the unfinished recording %s: %lld packets, %lld pictures, %.2f s\n", path.c_str(),
            static_cast<long long>(counts.packets), static_cast<long long>(counts.pictures), counts.seconds);
    return AviRemux::Outcome::kDone;
}

// A copy of a recording left by a repair that did not end: "<name>.avi.repair-XXXXXX".
bool IsLeftCopy(const std::string& name)
{
    const std::string infix = std::string(".avi") + AviRepair::kCopyInfix;
    const size_t at = name.rfind(infix);
    return at != std::string::npos && at > 0 && name.size() == at + infix.size() + 6;
}

void RemoveLeftCopy(const std::string& path)
{
    if (RepairFolder::KindOf(path) != RepairFolder::Kind::kRegular)
        return;
    RepairFile file;
    if (file.Open(path, false) < 0 || file.TryLock() != 0)
        return;
    if (RepairFolder::Remove(path) == 0)
        LogInfo(&g_log, "removed %s, a copy left by a repair that did not end\n", path.c_str());
}

int InspectFile(RepairFile& file, const std::atomic<bool>* cancel)
{
    RepairFile::Facts facts;
    if (file.Stat(&facts) < 0)
        return -1;
    const int state = AviLayout::Check(file, facts.size, cancel);
    return state == AviLayout::kCancelled ? -1 : state;
}

} // namespace

int AviRepair::Inspect(const std::string& path, const std::atomic<bool>* cancel)
{
    RepairFile file;
    if (file.Open(path, false) < 0)
        return -1;
    return InspectFile(file, cancel);
}

std::vector<std::string> AviRepair::FindUnfinished(const std::string& folder, const std::atomic<bool>* cancel)
{
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            LogError(&g_log, "cannot look for unfinished recordings in %s: %s\n", folder.c_str(), ec.message().c_str());
        return found;
    }
    for (; it != fs::directory_iterator() && !Cancelled(cancel); it.increment(ec)) {
        // The entry's path joins the folder and the name, whether the folder
        // ends with a separator or not.
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (IsLeftCopy(name)) {
            RemoveLeftCopy(path);
            continue;
        }
        if (it->path().extension() != ".avi")
            continue;
        const RepairFolder::Kind kind = RepairFolder::KindOf(path);
        if (kind == RepairFolder::Kind::kLink) {
            LogInfo(&g_log, "%s is a symbolic link: left as it is\n", path.c_str());
            continue;
        }
        if (kind == RepairFolder::Kind::kOther) {
            LogInfo(&g_log, "%s is not a regular file: left as it is\n", path.c_str());
            continue;
        }
        RepairFile file;
        if (kind != RepairFolder::Kind::kRegular || file.Open(path, false) < 0)
            continue;
        // Held only for the moment of the test: a writer starting a
        // recording now waits for it at most that long.
        const int lock = file.TryLock();
        if (lock > 0)
            LogInfo(&g_log, "%s is being recorded (another program holds its lock): left as it is\n", path.c_str());
        if (lock != 0)
            continue;
        file.Unlock();
        LogDebug(&g_log, "looking at %s\n", path.c_str());
        const int state = InspectFile(file, cancel);
        if (Cancelled(cancel))
            break;
        if (state < 0)
            LogInfo(&g_log, "%s is not an AVI file this program can read: left as it is\n", path.c_str());
        else if (state > 0) {
            LogInfo(&g_log, "found an unfinished recording: %s\n", path.c_str());
            found.push_back(path);
        }
    }
    if (ec)
        LogError(&g_log, "cannot look for unfinished recordings in %s: %s\n", folder.c_str(), ec.message().c_str());
    std::sort(found.begin(), found.end());
    return found;
}

int AviRepair::Repair(const std::string& path, const std::atomic<bool>* cancel, Method method)
{
    RepairFile file;
    if (file.Open(path, method != Method::kCopy) < 0)
        return -1; // with a log line saying why
    const int lock = file.TryLock();
    if (lock > 0)
        LogInfo(&g_log, "%s is being recorded (another program holds its lock): left as it is\n", path.c_str());
    if (lock != 0)
        return -1;
    RepairFile::Facts before;
    if (file.Stat(&before) < 0) {
        LogError(&g_log, "cannot repair %s: it cannot be read; left as it is\n", path.c_str());
        return -1;
    }
    AviLayout l;
    std::string why;
    const int read = l.Read(file, before.size, cancel, &why);
    if (read == AviLayout::kCancelled || Cancelled(cancel)) {
        LogInfo(&g_log, "stopped before %s was mended: it is mended at the next start\n", path.c_str());
        return -1;
    }
    if (read < 0) {
        LogError(&g_log, "cannot repair %s: %s; left as it is\n", path.c_str(), why.c_str());
        return -1;
    }
    if (l.state == 0) {
        LogInfo(&g_log, "%s is finished: nothing to mend\n", path.c_str());
        return 0;
    }

    bool inPlace = method == Method::kInPlace;
    if (method == Method::kAuto) {
        // The copy holds the packets (of a sparse file, only what is on the
        // disk) and an index. A file size limit shows when the copy reaches it.
        const int64_t need =
            std::min(l.dataEnd, before.allocated + kCopySlack) + l.Packets() * AviChunk::kIndexEntry + kCopySlack;
        const fs::path name(path);
        const int64_t room = RepairFolder::FreeBytes(name.has_parent_path() ? name.parent_path().string() : ".");
        if (room >= 0 && room < need) {
            LogInfo(&g_log, "no room for a mended copy of %s (%lld bytes needed, %lld free)\n", path.c_str(),
                    static_cast<long long>(need), static_cast<long long>(room));
            inPlace = true;
        }
    }
    if (!inPlace) {
        LogInfo(&g_log, "mending %s by a copy\n", path.c_str());
        const AviRemux::Outcome outcome = MendByCopy(file, before, l, path, cancel);
        if (outcome == AviRemux::Outcome::kCancelled)
            LogInfo(&g_log, "stopped before %s was mended: it is mended at the next start\n", path.c_str());
        if (outcome != AviRemux::Outcome::kNoRoom || method != Method::kAuto)
            return outcome == AviRemux::Outcome::kDone ? 0 : -1;
    }

    LogInfo(&g_log, "mending %s in place\n", path.c_str());
    RepairFile::Facts now;
    if (file.Stat(&now) < 0 || now.size != before.size || now.changed_ns != before.changed_ns) {
        LogError(&g_log, "cannot repair %s: it changed while it was looked at; left as it is\n", path.c_str());
        return -1;
    }
    bool indexed = false;
    const int mended = AviInPlaceMend(file, l).Run(cancel, &indexed, &why);
    if (mended == AviLayout::kCancelled)
        LogInfo(&g_log, "stopped before %s was mended: it is mended at the next start\n", path.c_str());
    else if (mended < 0)
        LogError(&g_log, "cannot repair %s in place: %s; left as it is\n", path.c_str(), why.c_str());
    if (mended < 0)
        return -1;
    LogInfo(&g_log, "repaired the unfinished recording %s in place%s: %lld packets, %lld pictures, %.2f s\n",
            path.c_str(), indexed ? "" : " without an index", static_cast<long long>(l.Packets()),
            static_cast<long long>(l.Pictures()), l.Seconds());
    return 0;
}
