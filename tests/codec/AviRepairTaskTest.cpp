// The repair of unfinished recordings at start-up, on a thread of its own:
// what a crash left is mended at once; recordings under way (locked), links
// and special files are left alone; and it ends within a second when the
// program closes, whatever the folder holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AviRepair.h"
#include "AviRepairTask.h"
#include "CodecTestSupport.h"
#include "RecordingFiles.h"

namespace fs = std::filesystem;

namespace {

double SecondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Another process holding the exclusive lock (flock) of a file while this
// lives, as a program recording into it does.
class LockHolder {
public:
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        int release[2];
        if (pipe(ready) < 0)
            return;
        if (pipe(release) < 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR);
            const char locked = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
            char byte = 0;
            if (write(ready[1], &locked, 1) == 1)
                while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
                }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char locked = 0;
        m_locked = m_pid > 0 && read(ready[0], &locked, 1) == 1 && locked == 1;
        close(ready[0]);
    }
    ~LockHolder()
    {
        if (m_release >= 0)
            close(m_release);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

// Whether the file's exclusive lock can be taken at once (it is given back).
bool CanLock(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

// Dates a file back, as one left by a crash a while ago.
void Age(const std::string& path)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

bool IsPipe(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The task mends what it finds, on its own thread.
TEST(AviRepairTask, MendsTheFolderOnItsThread)
{
    TempDir dir;
    LogCapture log;
    const std::vector<std::string> names = { "a.avi", "b.avi" };
    for (const std::string& name : names)
        KilledRecording(dir.Path(name.c_str()), 30, 20);
    AviRepairTask task;
    ASSERT_EQ(task.Start(dir.path()), 0);
    task.Wait();
    EXPECT_EQ(task.Repaired(), 2);
    for (const std::string& name : names) {
        EXPECT_EQ(AviRepair::Inspect(dir.Path(name.c_str())), 0) << name;
        // 21 pictures were written, the last two perhaps still waiting for their sound.
        const std::vector<PacketDigest> packets = WholePackets(dir.Path(name.c_str()));
        const auto pictures = std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.stream == 0; });
        EXPECT_GE(pictures, 19) << name;
        EXPECT_LE(pictures, 21) << name;
    }
    EXPECT_EQ(Names(dir.path()), names);
    EXPECT_EQ(log.Matching("found an unfinished recording").size(), 2u);
}

// A recording another program holds locked is left as it is, however long
// ago it last changed; one nobody holds is mended at once, however recently
// it changed, and the repair holds its lock meanwhile.
TEST(AviRepairTask, LeavesALockedRecordingAndMendsAnUnlockedOneAtOnce)
{
    TempDir dir;
    LogCapture log;
    const std::string live = dir.Path("live.avi");
    const std::string crashed = dir.Path("crashed.avi");
    const std::string liveBytes = KilledRecording(live, 30, 20);
    KilledRecording(crashed, 30, 20);
    // A program held up for minutes in the middle of its recording.
    Age(live);
    LockHolder holder(live);
    ASSERT_TRUE(holder.Locked());

    log.HoldOn(("mending " + crashed).c_str());
    AviRepairTask task;
    ASSERT_EQ(task.Start(dir.path()), 0);
    const bool held = log.WaitHeld(30000);
    EXPECT_TRUE(held) << "the crashed recording is not mended";
    if (held) {
        EXPECT_FALSE(CanLock(crashed));
    }
    log.Release();
    task.Wait();
    EXPECT_EQ(task.Repaired(), 1);
    EXPECT_EQ(AviRepair::Inspect(crashed), 0);
    EXPECT_TRUE(CanLock(crashed));
    EXPECT_EQ(Bytes(live), liveBytes);
    EXPECT_EQ(log.Matching("live.avi is being recorded").size(), 1u);

    // Asked for that file by name, the repair leaves it too.
    EXPECT_EQ(AviRepair::Repair(live), -1);
    EXPECT_EQ(Bytes(live), liveBytes);
    EXPECT_EQ(log.Matching("live.avi is being recorded").size(), 2u);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{ "crashed.avi", "live.avi" }));
}

// Links are never followed: a link planted where a copy might be written
// leads nowhere, a link named like a recording is left, and the mended file
// keeps the original's permissions and owner.
TEST(AviRepairTask, NeverFollowsALink)
{
    TempDir dir;
    TempDir elsewhere;
    LogCapture log;
    const std::string secret = elsewhere.Path("secret");
    Put(secret, "for its owner only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string other = elsewhere.Path("other.avi");
    const std::string otherBytes = KilledRecording(other, 20, 10);
    const std::string mine = dir.Path("mine.avi");
    KilledRecording(mine, 20, 10);
    ASSERT_EQ(chmod(mine.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    }
    for (const char* name : { "mine.avi.repair", "mine.avi.tmp", "mine.avi.repair-000000" })
        fs::create_symlink(secret, dir.Path(name));
    fs::create_symlink(other, dir.Path("link.avi"));
    fs::create_symlink(dir.Path("gone"), dir.Path("dangling.avi"));

    AviRepairTask task;
    ASSERT_EQ(task.Start(dir.path()), 0);
    task.Wait();
    EXPECT_EQ(task.Repaired(), 1);
    EXPECT_EQ(AviRepair::Inspect(mine), 0);
    struct stat st {};
    ASSERT_EQ(lstat(mine.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(Bytes(secret), "for its owner only");
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Bytes(other), otherBytes);
    for (const char* name : { "mine.avi.repair", "mine.avi.tmp", "mine.avi.repair-000000", "link.avi",
                              "dangling.avi" })
        EXPECT_TRUE(fs::is_symlink(dir.Path(name))) << name;
    EXPECT_EQ(fs::read_symlink(dir.Path("link.avi")), fs::path(other));
    EXPECT_EQ(log.Matching("link.avi is a symbolic link: left as it is").size(), 1u);
    EXPECT_EQ(log.Matching("dangling.avi is a symbolic link: left as it is").size(), 1u);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{ "dangling.avi", "link.avi", "mine.avi", "mine.avi.repair",
                                                            "mine.avi.repair-000000", "mine.avi.tmp" }));
}

// A file that takes the recording's name while it is mended is not replaced
// by the mended copy.
TEST(AviRepairTask, LeavesAFileThatTookTheNameMeanwhile)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.Path("swapped.avi");
    KilledRecording(path, 20, 10);
    log.HoldOn(("mending " + path + " by a copy").c_str());
    int result = 0;
    std::thread repair([&] { result = AviRepair::Repair(path); });
    const bool held = log.WaitHeld(30000);
    EXPECT_TRUE(held);
    Put(dir.Path("new"), "another file");
    fs::rename(dir.Path("new"), path);
    log.Release();
    repair.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Bytes(path), "another file");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{ "swapped.avi" });
    EXPECT_EQ(log.Matching("its name was given to another file").size(), 1u);
}

struct StopCase {
    const char* name;
    // Fills the folder; false when this file system cannot hold the case.
    std::function<bool(const TempDir& dir)> fill;
    // A log line saying the task is at work on it.
    std::function<std::string(const TempDir& dir)> busy;
    std::function<void(const TempDir& dir, LogCapture& log)> check;
};

class AviRepairTaskStop : public ::testing::TestWithParam<StopCase> {};

// Start returns at once, and Stop within a second, whatever the folder holds.
TEST_P(AviRepairTaskStop, ReturnsAtOnce)
{
    const StopCase& c = GetParam();
    TempDir dir;
    LogCapture log;
    if (!c.fill(dir))
        GTEST_SKIP() << "this file system cannot hold " << c.name;
    AviRepairTask task;
    int started = -1;
    EXPECT_LT(SecondsOf([&] { started = task.Start(dir.path()); }), 0.5);
    ASSERT_EQ(started, 0);
    const std::string busy = c.busy(dir);
    EXPECT_TRUE(WaitFor([&] { return !log.Matching(busy.c_str()).empty(); }, 30000)) << busy;
    EXPECT_LT(SecondsOf([&] { task.Stop(); }), 1.0);
    c.check(dir, log);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, AviRepairTaskStop,
    ::testing::Values(
        // A pipe where a copy used to be written, and one named like a recording.
        StopCase{ "pipes",
                  [](const TempDir& dir) {
                      KilledRecording(dir.Path("f.avi"), 20, 10);
                      Age(dir.Path("f.avi"));
                      return mkfifo(dir.Path("f.avi.repair").c_str(), 0600) == 0
                             && mkfifo(dir.Path("pipe.avi").c_str(), 0600) == 0;
                  },
                  [](const TempDir& dir) { return "repaired the unfinished recording " + dir.Path("f.avi"); },
                  [](const TempDir& dir, LogCapture& log) {
                      EXPECT_EQ(AviRepair::Inspect(dir.Path("f.avi")), 0);
                      EXPECT_TRUE(IsPipe(dir.Path("f.avi.repair")));
                      EXPECT_TRUE(IsPipe(dir.Path("pipe.avi")));
                      EXPECT_EQ(log.Matching("pipe.avi is not a regular file").size(), 1u);
                  } },
        // A recording whose file was made 1 TiB long (a hole after its packets).
        StopCase{ "sparse_file",
                  [](const TempDir& dir) {
                      KilledRecording(dir.Path("sparse.avi"), 20, 10);
                      std::error_code ec;
                      fs::resize_file(dir.Path("sparse.avi"), uintmax_t(1) << 40, ec);
                      if (ec)
                          return false;
                      Age(dir.Path("sparse.avi"));
                      return true;
                  },
                  [](const TempDir& dir) { return "looking at " + dir.Path("sparse.avi"); },
                  [](const TempDir& dir, LogCapture&) {
                      const std::string path = dir.Path("sparse.avi");
                      EXPECT_TRUE(fs::file_size(path) == uintmax_t(1) << 40 || AviRepair::Inspect(path) == 0);
                      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{ "sparse.avi" });
                  } },
        // A finished recording followed by 200 MB of empty AVIX chunks, the
        // last cut off: seconds of walking.
        StopCase{ "long_avix_chain",
                  [](const TempDir& dir) {
                      const std::string path = dir.Path("chain.avi");
                      Record(path, 5, [](int) {});
                      std::ofstream out(path, std::ios::binary | std::ios::app);
                      const std::string chunk("RIFF\x04\0\0\0AVIX", 12);
                      std::string block;
                      for (int i = 0; i < (1 << 20) / 12; ++i)
                          block += chunk;
                      for (int i = 0; i < 200; ++i)
                          out.write(block.data(), static_cast<std::streamsize>(block.size()));
                      out.write(chunk.data(), 6);
                      return static_cast<bool>(out);
                  },
                  [](const TempDir& dir) { return "looking at " + dir.Path("chain.avi"); },
                  [](const TempDir& dir, LogCapture& log) {
                      EXPECT_EQ(log.Matching("stopped mending the unfinished recordings").size(), 1u);
                      EXPECT_TRUE(log.Matching("found an unfinished recording").empty());
                      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{ "chain.avi" });
                  } }),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

} // namespace
