#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioInputDevice.h"
#include "AudioTestSupport.h"
#include "OS_Log.h"
#include "Recorder.h"
#include "TestProcess.h"

namespace {
const char* const kEnumFailed = "Sound Capture: Failed to enumberate sound capture devices \n";

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hexadecimal digits.
bool IsBraceForm(const std::string& s)
{
    if (s.size() != 38 || s.front() != '{' || s.back() != '}')
        return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    }
    return true;
}

std::string GuidOf(const char* sourceName)
{
    char guid[39];
    SoundDeviceGuid(sourceName, guid);
    return guid;
}
} // namespace

TEST(SoundDeviceText, IdentifiersAreStableDistinctUpperCaseBraceForms)
{
    const char* names[] = {"", "mic", "micfeed.monitor", "speakers.monitor", "alsa_input.pci-0000_00_1f.3.analog-stereo",
                           "alsa_input.pci-0000_00_1f.3.analog-stereo.2"};
    std::vector<std::string> seen;
    for (const char* name : names) {
        const std::string guid = GuidOf(name);
        EXPECT_TRUE(IsBraceForm(guid)) << guid;
        EXPECT_EQ(guid, GuidOf(name));
        char canonical[39];
        EXPECT_EQ(Recorder::ParseGuid(guid.c_str(), canonical), 0);
        EXPECT_EQ(canonical, guid);
        for (const std::string& other : seen)
            EXPECT_NE(guid, other) << name;
        seen.push_back(guid);
    }
    // Fixed for good: a device keeps its identifier from one run to the next.
    EXPECT_EQ(GuidOf("mic"), GuidOf(std::string("mic").c_str()));
}

TEST(SoundDeviceText, LongTextsAreCutAtCharacterBoundaries)
{
    struct Case {
        std::string src;
        size_t size;
        std::string want;
    };
    const std::string yin = "音"; // three bytes in UTF-8
    const Case cases[] = {
        {"abc", 8, "abc"},
        {"abcdefgh", 8, "abcdefg"},
        {"ab" + yin + yin, 6, "ab" + yin},       // 5 bytes fit: the second character does not
        {"ab" + yin + yin, 5, "ab"},             // only 4 bytes fit: not part of the first one either
        {"ab" + yin + yin, 9, "ab" + yin + yin}, // exactly fits
        {yin + "é", 5, yin},                     // a two-byte character cut after one byte
        {"", 1, ""},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> dst(c.size + 4, '#');
        CopyDeviceText(dst.data(), c.size, c.src.c_str());
        EXPECT_EQ(std::string(dst.data()), c.want) << c.src << " into " << c.size;
        EXPECT_EQ(dst[c.size], '#') << "wrote past the field";
    }
    char one[4] = "xyz";
    CopyDeviceText(one, sizeof(one), nullptr);
    EXPECT_STREQ(one, "");
}

TEST(RecorderGuid, OnlyTheBraceFormWithHexDigitsIsAccepted)
{
    struct Case {
        const char* text;
        const char* canonical; // null: rejected
    };
    const Case cases[] = {
        {"{0123ABCD-4567-89EF-ABCD-0123456789EF}", "{0123ABCD-4567-89EF-ABCD-0123456789EF}"},
        {"{0123abcd-4567-89ef-abcd-0123456789ef}", "{0123ABCD-4567-89EF-ABCD-0123456789EF}"},
        {"{0123aBcD-4567-89Ef-aBCd-0123456789eF}", "{0123ABCD-4567-89EF-ABCD-0123456789EF}"},
        {"", nullptr},
        {"{", nullptr},
        {"{0123ABCD-4567-89EF-ABCD-0123456789E}", nullptr},   // one digit short
        {"{0123ABCD-4567-89EF-ABCD-0123456789EF0}", nullptr}, // one digit long
        {"{0123ABCD-4567-89EF-ABCD-0123456789EF}x", nullptr}, // trailing text
        {"0123ABCD-4567-89EF-ABCD-0123456789EF", nullptr},    // no braces
        {"(0123ABCD-4567-89EF-ABCD-0123456789EF)", nullptr},
        {"{0123ABCD-4567-89EF-ABCD-0123456789EG}", nullptr}, // not hexadecimal
        {"{0123ABCD 4567-89EF-ABCD-0123456789EF}", nullptr}, // dash missing
        {"{0123ABCD-456789EF-ABCD-0-123456789EF}", nullptr}, // dash misplaced
        {"{0123ABC\xC3\xA9-4567-89EF-ABCD-0123456789E}", nullptr},
        {"{+123ABCD-4567-89EF-ABCD-0123456789EF}", nullptr},
    };
    for (const Case& c : cases) {
        char canonical[39] = "unchanged";
        const int rc = Recorder::ParseGuid(c.text, canonical);
        if (c.canonical) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_STREQ(canonical, c.canonical);
        } else {
            EXPECT_EQ(rc, -1) << c.text;
        }
    }
    char canonical[39];
    EXPECT_EQ(Recorder::ParseGuid(nullptr, canonical), -1);
}

// The shared server: sinks "speakers" (default) and "micfeed", sources
// "speakers.monitor", "micfeed.monitor" and "mic" (default) in that order.
TEST(SoundDeviceList, ListsEverySourceWithDefaultsLastOfTheirKind)
{
    LogLines log;
    std::vector<AudioInputDevice> devices;
    ASSERT_EQ(EnumerateSoundDevices(devices), 0);
    struct Want {
        const char* source;
        const char* name;
        const char* driver;
    };
    const Want want[] = {
        {"micfeed.monitor", "立体声混音 (Monitor of MicFeed)", "module-null-sink.c"},
        {"speakers.monitor", "立体声混音 (Monitor of Null Output)", "module-null-sink.c"},
        {"mic", "麦克风 (Remapped Monitor of MicFeed)", "module-remap-source.c"},
    };
    ASSERT_EQ(devices.size(), std::size(want));
    const std::vector<std::string> lines = log.At(LOG_INFO);
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(std::string(devices[i].guid), GuidOf(want[i].source)) << i;
        EXPECT_STREQ(devices[i].name, want[i].name);
        EXPECT_STREQ(devices[i].driver, want[i].driver);
        EXPECT_EQ(lines[i], std::string("sound card : ") + want[i].name + " , driver: " + want[i].driver +
                                " , GUID=" + GuidOf(want[i].source) + ",\n");
    }
    EXPECT_TRUE(log.At(LOG_ERROR).empty());

    // A second listing appends the same devices, identifiers unchanged.
    ASSERT_EQ(EnumerateSoundDevices(devices), 0);
    ASSERT_EQ(devices.size(), 2 * std::size(want));
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(memcmp(&devices[i], &devices[i + std::size(want)], sizeof(AudioInputDevice)), 0) << i;
}

TEST(SoundDeviceList, ADefaultSourceThatIsAMonitorDoesNotMoveTheOthers)
{
    ASSERT_EQ(RunCommand({"pactl", "set-default-source", "speakers.monitor"}).size(), 0u);
    std::vector<AudioInputDevice> devices;
    const int rc = EnumerateSoundDevices(devices);
    RunCommand({"pactl", "set-default-source", "mic"});
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(std::string(devices[0].guid), GuidOf("micfeed.monitor"));
    EXPECT_EQ(std::string(devices[1].guid), GuidOf("speakers.monitor"));
    EXPECT_EQ(std::string(devices[2].guid), GuidOf("mic"));
}

TEST(SoundDeviceList, TheDefaultSinksMonitorGoesLastAmongMonitors)
{
    ASSERT_EQ(RunCommand({"pactl", "set-default-sink", "micfeed"}).size(), 0u);
    std::vector<AudioInputDevice> devices;
    const int rc = EnumerateSoundDevices(devices);
    RunCommand({"pactl", "set-default-sink", "speakers"});
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(std::string(devices[0].guid), GuidOf("speakers.monitor"));
    EXPECT_EQ(std::string(devices[1].guid), GuidOf("micfeed.monitor"));
    EXPECT_EQ(std::string(devices[2].guid), GuidOf("mic"));
}

TEST(SoundDeviceList, WithoutAServerFailsAtOnceAndStartsNone)
{
    TempDir dir;
    const std::string runtime = dir.Path() + "/runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(dir.Path() + "/home");
    const std::string missing = "unix:" + dir.Path() + "/no-such-socket";
    // Either a named server that is not there, or no server named at all, so
    // that a client allowed to would start its own daemon in `runtime`.
    const char* servers[] = {missing.c_str(), nullptr};
    for (const char* server : servers) {
        LogLines log;
        EnvOverride s("PULSE_SERVER", server);
        EnvOverride x("XDG_RUNTIME_DIR", runtime.c_str());
        EnvOverride h("HOME", (dir.Path() + "/home").c_str());
        std::vector<AudioInputDevice> devices;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(EnumerateSoundDevices(devices), -1) << (server ? server : "default server");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
        EXPECT_TRUE(devices.empty());
        EXPECT_EQ(log.At(LOG_ERROR), std::vector<std::string>{kEnumFailed});
        EXPECT_FALSE(std::filesystem::exists(runtime + "/pulse/native"));
        EXPECT_FALSE(std::filesystem::exists(runtime + "/pulse/pid"));
    }
}
