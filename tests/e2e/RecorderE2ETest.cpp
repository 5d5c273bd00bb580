// Recordings made as a user makes them: the real program started from its own
// folder, a mode chosen with the mouse, F3 and F4 pressed while another window
// has the focus, and the file it wrote checked with ffprobe and by decoding it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ProgramWindows.h"
#include "FlashBeep.h"
#include "TestProcess.h"

namespace fs = std::filesystem;

namespace {

std::string Probe(const fs::path& file, const char* entries)
{
    return RunCommand({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", file.string()});
}

double Number(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atof(text.c_str() + at + key.size() + 1);
}

class RecorderProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_appDir = m_root.Path() + "/app/";
        m_clips = m_root.Path() + "/clips/not/yet/there/";
        CopyProgramFolder(QUORVIX_BIN, m_appDir);
        ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_clips + "\n"));
    }

    void TearDown() override
    {
        m_program.Kill();
        m_picture.Kill();
        m_tone.Kill();
    }

    // Starts the program and chooses a mode with the mouse: the camera button
    // is the upper of the two, the screen button the lower.
    std::string OpenRecorder(bool screen)
    {
        if (!m_program.Start({m_appDir + "Quorvix"}, m_root.Path(), m_root.Path() + "/out.txt"))
            return "";
        const std::string mode = FindWindow("选择工作模式");
        if (mode.empty())
            return "";
        return ChooseMode(mode, "188", screen ? "120" : "40", screen ? "录制桌面" : "摄像头录像");
    }

    std::string OpenScreenRecorder() { return OpenRecorder(true); }

    // Moving pictures where the default region (0, 0, 640, 480) records them,
    // with the focus on them, and a tone into the microphone.
    void PlayPictureAndTone()
    {
        ASSERT_TRUE(m_picture.Start({"ffplay", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=640x480:rate=25", "-noborder", "-left", "0", "-top", "0",
                                     "-an"},
                                    "", m_root.Path() + "/ffplay.txt"));
        const std::string player = FindWindow("testsrc2");
        ASSERT_FALSE(player.empty());
        RunCommand({"xdotool", "windowfocus", player});
        const std::string tone = m_root.Path() + "/tone.wav";
        RunCommand({"sox", "-n", "-r", "11025", "-c", "2", "-b", "16", tone, "synth", "30", "sine", "440", "vol",
                    "0.5"});
        ASSERT_TRUE(m_tone.Start({"paplay", "-d", "micfeed", tone}));
    }

    TempDir m_root;
    std::string m_appDir;
    std::string m_clips;
    TestProcess m_program;
    TestProcess m_picture;
    TestProcess m_tone;
};

TEST_F(RecorderProgram, HotKeysRecordPictureAndSoundIntoOneFile)
{
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    PlayPictureAndTone();

    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); })) << ReadFile(m_appDir + "quorvix.log.txt");
    // A second F3 while recording starts nothing new.
    RunCommand({"xdotool", "key", "F3"});
    WaitFor(4000, [] { return false; });
    RunCommand({"xdotool", "key", "F4"});
    ASSERT_TRUE(WaitFor(20000, [&] {
        return ReadFile(m_appDir + "quorvix.log.txt").find("screen recording stopped") != std::string::npos;
    }));

    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const std::string name = files[0].filename().string();
    EXPECT_EQ(26u, name.size()) << name; // YYYYMMDD-hhmmss-screen.avi
    EXPECT_EQ("-screen.avi", name.substr(15)) << name;

    const std::string video = Probe(files[0], "stream=codec_name,width,height");
    EXPECT_NE(std::string::npos, video.find("codec_name=mpeg4")) << video;
    EXPECT_NE(std::string::npos, video.find("width=640")) << video;
    EXPECT_NE(std::string::npos, video.find("height=480")) << video;
    EXPECT_NE(std::string::npos, video.find("codec_name=mp3")) << video;

    // Every packet decodes, the picture moves, and the sound is the tone.
    int code = -1;
    const std::string errors =
        RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-"}, &code, 60000);
    EXPECT_EQ(0, code);
    EXPECT_EQ("", errors);
    const std::string frames = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                           "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1",
                                           files[0].string()});
    const double pictures = Number(frames, "nb_read_frames");
    const std::string audio = Probe(files[0], "stream=duration");
    EXPECT_GT(pictures, 25 * 3) << frames; // about four seconds at 25 a second
    EXPECT_LT(pictures, 25 * 12) << frames;
    std::string volume;
    RunCommand({"sh", "-c",
                "ffmpeg -v info -i '" + files[0].string() +
                    "' -map 0:a -af volumedetect -f null - 2>&1 | grep mean_volume > '" + m_root.Path() + "/vol.txt'"},
               nullptr, 60000);
    volume = ReadFile(m_root.Path() + "/vol.txt");
    const size_t at = volume.find("mean_volume:");
    ASSERT_NE(std::string::npos, at) << volume;
    EXPECT_GT(std::atof(volume.c_str() + at + 12), -30.0) << volume;

    // Closing the window ends the program.
    RunCommand({"xdotool", "windowfocus", "--sync", window});
    RunCommand({"xdotool", "key", "Escape"});
    int exitCode = -1;
    EXPECT_TRUE(m_program.Wait(20000, &exitCode));
    EXPECT_EQ(0, exitCode) << ReadFile(m_root.Path() + "/out.txt");
}

TEST_F(RecorderProgram, TheChoicesOfTheLastRunAreTakenAtTheNextStart)
{
    // What the last run kept beside the output folder: 10 pictures a second
    // of a region of 320x240.
    const std::string kept = "video.folder = " + m_clips +
                             "\nvideo.frame_rate=10\nvideo.capture=region\nvideo.region=64,32,320,240\n";
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", kept));
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    PlayPictureAndTone();

    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); })) << ReadFile(m_appDir + "quorvix.log.txt");
    WaitFor(2000, [] { return false; });
    RunCommand({"xdotool", "key", "F4"});
    ASSERT_TRUE(WaitFor(20000, [&] {
        return ReadFile(m_appDir + "quorvix.log.txt").find("screen recording stopped") != std::string::npos;
    }));
    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const std::string video = Probe(files[0], "stream=width,height,r_frame_rate");
    EXPECT_NE(std::string::npos, video.find("width=320")) << video;
    EXPECT_NE(std::string::npos, video.find("height=240")) << video;
    EXPECT_NE(std::string::npos, video.find("r_frame_rate=10/1")) << video;
    // Taking the choices over writes nothing.
    EXPECT_EQ(kept, ReadFile(m_appDir + "default.cfg"));
}

TEST_F(RecorderProgram, ClosingDuringARecordingFinishesTheFile)
{
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    PlayPictureAndTone();
    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); }));
    WaitFor(2000, [] { return false; });

    // Escape on the recorder window closes it; the recording is finished first.
    RunCommand({"xdotool", "windowfocus", "--sync", window});
    RunCommand({"xdotool", "key", "Escape"});
    int exitCode = -1;
    ASSERT_TRUE(m_program.Wait(30000, &exitCode));
    EXPECT_EQ(0, exitCode) << ReadFile(m_root.Path() + "/out.txt");

    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const std::string format = Probe(files[0], "format=duration");
    EXPECT_GT(Number(format, "duration"), 1.0) << format;
    int code = -1;
    EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", files[0].string(), "-f", "null", "-"}, &code, 60000));
    EXPECT_EQ(0, code);
}

TEST_F(RecorderProgram, AnUnwritableFolderRefusesTheStartAndStaysIdle)
{
    // A folder below a plain file can be made by nobody, not even root.
    ASSERT_TRUE(WriteFile(m_root.Path() + "/blocker", "x"));
    ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_root.Path() + "/blocker/sub/\n"));
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty());
    RunCommand({"xdotool", "key", "F3"});
    const std::string box = FindWindow("无法开始录制", 20000);
    ASSERT_FALSE(box.empty()) << ReadFile(m_appDir + "quorvix.log.txt");
    RunCommand({"xdotool", "windowfocus", "--sync", box});
    RunCommand({"xdotool", "key", "Return"});
    EXPECT_NE(std::string::npos, ReadFile(m_appDir + "quorvix.log.txt").find("screen recorder: cannot write"));
}

// Decodes `map` of the file into raw bytes through ffmpeg.
std::string Decode(const fs::path& file, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-");
    return RunCommand(argv, nullptr, 120000);
}

// A clip that flashes white for 0.2 s and beeps for 0.1 s at every whole
// second, played by ffplay with its sound into the microphone: in the file the
// beeps must start with the flashes. The flash is seen in the first picture
// taken after it appeared (up to one picture period late), and the player's
// own timing is part of what is measured, so the bound is loose: it catches
// sound that is off by a good part of a second, not a few milliseconds.
TEST_F(RecorderProgram, SoundAndPictureStayTogether)
{
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    ASSERT_TRUE(m_picture.Start({"env", "PULSE_SINK=micfeed", "ffplay", "-hide_banner", "-loglevel", "error",
                                 "-noborder", "-left", "0", "-top", "0", "-f", "lavfi",
                                 "color=c=black:s=320x240:r=25[b];color=c=white:s=320x240:r=25[w];"
                                 "[b][w]overlay=enable='lt(mod(t,1),0.2)'[out0];"
                                 "aevalsrc='if(lt(mod(t,1),0.1),0.8*sin(2*PI*1000*t),0)':s=44100:c=stereo[out1]"},
                                "", m_root.Path() + "/ffplay.txt"));
    WaitFor(3000, [] { return false; });
    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); }));
    WaitFor(7000, [] { return false; });
    RunCommand({"xdotool", "key", "F4"});
    ASSERT_TRUE(WaitFor(20000, [&] {
        return ReadFile(m_appDir + "quorvix.log.txt").find("screen recording stopped") != std::string::npos;
    }));
    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());

    // Brightness of the clip's middle, one byte a picture at 25 a second from 0.
    const std::string pictures = Decode(files[0], {"-map", "0:v", "-vf", "crop=64:64:128:88,scale=1:1:flags=area,format=gray",
                                                   "-vsync", "cfr", "-r", "25", "-f", "rawvideo"});
    // The sound as mono 16-bit samples at 44100 Hz from 0.
    const std::string sound = Decode(files[0], {"-map", "0:a", "-ac", "1", "-ar", "44100", "-f", "s16le"});
    ASSERT_GT(pictures.size(), 100u);
    ASSERT_GT(sound.size(), 44100u * 2 * 4);

    const std::vector<double> offsets = FlashBeepOffsets(pictures, sound);
    ASSERT_GE(offsets.size(), 4u);
    const double median = offsets[offsets.size() / 2];
    printf("[ measured ] sound %+.0f ms from the picture (median of %zu)\n", median * 1000, offsets.size());
    EXPECT_LT(std::fabs(median), 0.1);
}

// A WAV file of `seconds` of two tones of equal amplitude (0.25 of full
// scale each) on both channels, at 44100 Hz.
std::string TwoTones(double lowHz, double highHz, int seconds)
{
    const uint32_t rate = 44100;
    const uint32_t frames = rate * uint32_t(seconds);
    std::string samples;
    samples.reserve(size_t(frames) * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double v = 0.25 * std::sin(2 * M_PI * lowHz * t) + 0.25 * std::sin(2 * M_PI * highHz * t);
        const int16_t s = int16_t(std::lround(v * 32767));
        for (int channel = 0; channel < 2; ++channel) {
            samples.push_back(char(s & 0xff));
            samples.push_back(char((s >> 8) & 0xff));
        }
    }
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(36 + uint32_t(samples.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(rate) +
           u32(rate * 4) + u16(4) + u16(16) + "data" + u32(uint32_t(samples.size())) + samples;
}

// The amplitude of the `hz` component of mono 16-bit samples at 44100 Hz: the
// median over windows of 0.1 s (whole periods of 1 and 7 kHz), so that the
// silence before the tone reached the microphone does not count.
double ToneAmplitude(const std::string& pcm, double hz)
{
    const size_t window = 4410;
    const size_t count = pcm.size() / 2;
    std::vector<double> amplitudes;
    for (size_t start = 0; start + window <= count; start += window) {
        double re = 0, im = 0;
        for (size_t i = 0; i < window; ++i) {
            const size_t at = (start + i) * 2;
            const double v = double(int16_t(uint8_t(pcm[at]) | uint8_t(pcm[at + 1]) << 8));
            const double phase = 2 * M_PI * hz * double(i) / 44100.0;
            re += v * std::cos(phase);
            im += v * std::sin(phase);
        }
        amplitudes.push_back(2 * std::sqrt(re * re + im * im) / double(window));
    }
    if (amplitudes.empty())
        return -1;
    std::nth_element(amplitudes.begin(), amplitudes.begin() + std::ptrdiff_t(amplitudes.size() / 2),
                     amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

// A 7 kHz tone into the microphone is in the recording at its level, beside
// a 1 kHz one; with the microphone set to the narrow band of 11025 Hz in the
// settings, only the 1 kHz tone is.
TEST_F(RecorderProgram, TheMicrophoneKeepsItsWholeBandUnlessTheSettingsNarrowIt)
{
    const std::string tone = m_root.Path() + "/tones.wav";
    ASSERT_TRUE(WriteFile(tone, TwoTones(1000, 7000, 60)));
    struct Case {
        const char* setting; // the line added to default.cfg
        bool highTone;
        const char* logLine;
    } cases[] = {
        {"", true, "the microphone is taken at 44100 Hz\n"},
        {"audio.mic_rate = 11025\n", false, "the microphone is taken at 11025 Hz and resampled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        fs::remove_all(m_clips);
        ASSERT_TRUE(WriteFile(m_appDir + "default.cfg", "video.folder = " + m_clips + "\n" + c.setting));
        const std::string window = OpenScreenRecorder();
        ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
        ASSERT_TRUE(m_tone.Start({"paplay", "-d", "micfeed", tone}));
        RunCommand({"xdotool", "key", "F3"});
        ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); }))
            << ReadFile(m_appDir + "quorvix.log.txt");
        WaitFor(4000, [] { return false; });
        RunCommand({"xdotool", "key", "F4"});
        ASSERT_TRUE(WaitFor(20000, [&] {
            return ReadFile(m_appDir + "quorvix.log.txt").find("screen recording stopped") != std::string::npos;
        }));
        RunCommand({"xdotool", "windowfocus", "--sync", window});
        RunCommand({"xdotool", "key", "Escape"});
        int exitCode = -1;
        EXPECT_TRUE(m_program.Wait(20000, &exitCode));
        m_program.Kill();
        m_tone.Kill();
        EXPECT_NE(std::string::npos, ReadFile(m_appDir + "quorvix.log.txt").find(c.logLine));
        fs::remove(m_appDir + "quorvix.log.txt");

        const std::vector<fs::path> files = Recordings(m_clips);
        ASSERT_EQ(1u, files.size());
        const std::string sound = Decode(files[0], {"-map", "0:a", "-ac", "1", "-ar", "44100", "-f", "s16le"});
        ASSERT_GT(sound.size(), 44100u * 2 * 2);
        const double low = ToneAmplitude(sound, 1000);
        const double high = ToneAmplitude(sound, 7000);
        printf("[ measured ] %s: 1 kHz at %.0f, 7 kHz at %.0f (played at 8192 each)\n",
               c.highTone ? "default" : "audio.mic_rate=11025", low, high);
        // Each tone was played at 0.25 of full scale, 8192. The encoder's 64 kb/s
        // take a pure 7 kHz tone down by up to a few dB from one recording to
        // the next (−2.3 dB seen); the narrow band leaves nothing of it.
        EXPECT_NEAR(8192, low, 8192 * 0.2);
        if (c.highTone) {
            EXPECT_GT(high, 8192 * 0.5);
            EXPECT_LT(high, 8192 * 1.2);
        } else {
            EXPECT_LT(high, 8192 * 0.05);
        }
    }
}

// The last picture the program took before it was killed, in seconds from
// the start: the stamps of its "capture a video frame" log lines are in
// picture periods.
double LastCapturedSeconds(const std::string& log, double fps)
{
    const std::string key = "capture a video frame";
    double last = -1;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        const size_t pts = log.find("pts=", at);
        if (pts != std::string::npos)
            last = std::atof(log.c_str() + pts + 4) / fps;
    }
    return last;
}

// The stamps of the pictures that decode, in seconds.
std::vector<double> DecodedPictureTimes(const fs::path& file)
{
    const std::string text = RunCommand({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                         "frame=pts_time", "-of", "csv=p=0", file.string()},
                                        nullptr, 60000);
    std::vector<double> times;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line != "N/A")
            times.push_back(std::atof(line.c_str()));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return times;
}

// Killed without warning, the program leaves a file that decodes up to the
// last moments; the next start finds it unfinished and mends it, after which
// it has a length and can be seeked.
TEST_F(RecorderProgram, AKilledRecordingDecodesAndIsMendedAtTheNextStart)
{
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    PlayPictureAndTone();
    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); }));
    WaitFor(4000, [] { return false; });
    RunCommand({"kill", "-KILL", std::to_string(m_program.Pid())});
    int exitCode = -1;
    ASSERT_TRUE(m_program.Wait(10000, &exitCode));
    EXPECT_EQ(128 + 9, exitCode);

    const std::vector<fs::path> files = Recordings(m_clips);
    ASSERT_EQ(1u, files.size());
    const double fps = Number(Probe(files[0], "stream=avg_frame_rate"), "avg_frame_rate");
    ASSERT_GT(fps, 0);
    const double recorded = LastCapturedSeconds(ReadFile(m_appDir + "quorvix.log.txt"), fps);
    std::vector<double> decoded = DecodedPictureTimes(files[0]);
    ASSERT_FALSE(decoded.empty());
    ASSERT_GT(recorded, 2.0);
    const double kept = (decoded.back() + 1 / fps) / recorded;
    printf("[ measured ] %.0f %% of %.2f s decodes after the kill (%zu pictures)\n", kept * 100, recorded,
           decoded.size());
    EXPECT_GE(kept, 0.95) << decoded.back() << " of " << recorded;

    // Started again at once: nobody holds the file's lock any more, so it is
    // mended right away.
    const size_t killedSize = fs::file_size(files[0]);
    ASSERT_TRUE(m_program.Start({m_appDir + "Quorvix"}, m_root.Path(), m_root.Path() + "/out2.txt"));
    ASSERT_TRUE(WaitFor(30000, [&] {
        return ReadFile(m_appDir + "quorvix.log.txt").find("repaired the unfinished recording") != std::string::npos;
    })) << ReadFile(m_appDir + "quorvix.log.txt");
    const std::string log = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_NE(std::string::npos, log.find("found an unfinished recording: " + files[0].string())) << log;
    EXPECT_EQ(files, Recordings(m_clips));
    // No copy left beside it.
    for (const auto& entry : fs::directory_iterator(m_clips))
        EXPECT_EQ(entry.path(), files[0]);
    EXPECT_GT(fs::file_size(files[0]), killedSize / 2);

    // Its length is the pictures kept, and a seek to its middle decodes.
    const double duration = Number(Probe(files[0], "format=duration"), "duration");
    EXPECT_NEAR(duration, decoded.back() + 1 / fps, 0.15);
    EXPECT_EQ(decoded.size(), DecodedPictureTimes(files[0]).size());
    int code = -1;
    const std::string errors = RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(duration / 2), "-i",
                                           files[0].string(), "-frames:v", "5", "-f", "null", "-"},
                                          &code, 60000);
    EXPECT_EQ(0, code) << errors;
    EXPECT_EQ("", errors);
    // The next start finds nothing more to do.
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = log.find("found an unfinished recording"); at != std::string::npos;
             at = log.find("found an unfinished recording", at + 1))
            ++n;
        return n;
    }());
}

// A file that reaches the file-size limit ends its recording: a message box
// names the file, the window takes a new start, and what was written decodes
// in a finished file.
TEST_F(RecorderProgram, TheFileSizeLimitStopsTheRecordingWithAMessage)
{
    constexpr size_t kLimit = 1000 * 1000;
    ASSERT_TRUE(m_program.Start({"prlimit", "--fsize=" + std::to_string(kLimit), m_appDir + "Quorvix"},
                                m_root.Path(), m_root.Path() + "/out.txt"));
    const std::string mode = FindWindow("选择工作模式");
    ASSERT_FALSE(mode.empty()) << ReadFile(m_root.Path() + "/out.txt");
    const std::string window = ChooseMode(mode, "188", "120", "录制桌面");
    ASSERT_FALSE(window.empty());
    PlayPictureAndTone();
    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return !Recordings(m_clips).empty(); }));
    const fs::path file = Recordings(m_clips)[0];

    const std::string box = FindWindow("录制已停止", 30000);
    ASSERT_FALSE(box.empty()) << ReadFile(m_appDir + "quorvix.log.txt");
    const std::string log = ReadFile(m_appDir + "quorvix.log.txt");
    EXPECT_NE(std::string::npos,
              log.find("recording stopped, the file takes no more data: " + file.string() + " (File too large)"))
        << log;
    EXPECT_NE(std::string::npos, log.find("screen recording stopped: " + file.string())) << log;
    RunCommand({"xdotool", "windowfocus", "--sync", box});
    RunCommand({"xdotool", "key", "Return"});
    ASSERT_TRUE(WaitFor(10000, [&] { return RunCommand({"xdotool", "search", "--name", "录制已停止"}).empty(); }));

    EXPECT_LE(fs::file_size(file), kLimit);
    const std::vector<double> decoded = DecodedPictureTimes(file);
    ASSERT_FALSE(decoded.empty());
    EXPECT_GT(decoded.back(), 1.0);
    // Finished at once, with room kept for its end: its length is the
    // pictures it holds, a seek to its middle decodes, no repair is needed.
    const double fps = Number(Probe(file, "stream=avg_frame_rate"), "avg_frame_rate");
    const double duration = Number(Probe(file, "format=duration"), "duration");
    EXPECT_NEAR(duration, decoded.back() + 1 / fps, 0.15);
    int code = -1;
    const std::string errors = RunCommand({"ffmpeg", "-v", "error", "-ss", std::to_string(duration / 2), "-i",
                                           file.string(), "-frames:v", "5", "-f", "null", "-"},
                                          &code, 60000);
    EXPECT_EQ(0, code) << errors;
    EXPECT_EQ("", errors);

    // Idle again: the next F3 starts a new recording, F4 ends it.
    WaitFor(1100, [] { return false; }); // a new second, a new file name
    RunCommand({"xdotool", "windowfocus", "--sync", window});
    RunCommand({"xdotool", "key", "F3"});
    ASSERT_TRUE(WaitFor(20000, [&] { return Recordings(m_clips).size() == 2; }))
        << ReadFile(m_appDir + "quorvix.log.txt");
    RunCommand({"xdotool", "key", "F4"});
    ASSERT_TRUE(WaitFor(20000, [&] {
        const std::string text = ReadFile(m_appDir + "quorvix.log.txt");
        size_t n = 0;
        for (size_t at = text.find("screen recording stopped"); at != std::string::npos;
             at = text.find("screen recording stopped", at + 1))
            ++n;
        return n == 2;
    }));
    EXPECT_TRUE(m_program.Running());
}

// Quick F3/F4 presses, many recordings in a second, in a folder where
// another user planted links under the coming seconds' names to a file only
// its owner may read: every recording gets a file of its own ("-2", "-3", …),
// and the link targets stay as they were.
TEST_F(RecorderProgram, QuickRecordingsEachGetTheirOwnFileAndNoLinkIsFollowed)
{
    const std::string window = OpenScreenRecorder();
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    fs::create_directories(m_clips);
    const std::string victim = m_root.Path() + "/secret";
    ASSERT_TRUE(WriteFile(victim, std::string(4096, 's')));
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    std::set<fs::path> planted;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 120; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "%Y%m%d-%H%M%S-screen.avi", &local);
        fs::create_symlink(victim, m_clips + name);
        planted.insert(m_clips + name);
    }
    const auto made = [&] {
        std::vector<fs::path> files;
        for (const fs::path& file : Recordings(m_clips))
            if (!fs::is_symlink(file))
                files.push_back(file);
        return files;
    };
    const auto stops = [&] {
        const std::string text = ReadFile(m_appDir + "quorvix.log.txt");
        size_t n = 0;
        for (size_t at = text.find("screen recording stopped"); at != std::string::npos;
             at = text.find("screen recording stopped", at + 1))
            ++n;
        return n;
    };
    constexpr size_t kRecordings = 6;
    for (size_t i = 1; i <= kRecordings; ++i) {
        RunCommand({"xdotool", "key", "F3"});
        ASSERT_TRUE(WaitFor(20000, [&] { return made().size() == i; })) << ReadFile(m_appDir + "quorvix.log.txt");
        RunCommand({"xdotool", "key", "F4"});
        ASSERT_TRUE(WaitFor(20000, [&] { return stops() == i; })) << ReadFile(m_appDir + "quorvix.log.txt");
    }

    EXPECT_EQ(std::string(4096, 's'), ReadFile(victim));
    struct stat st {};
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    for (const fs::path& link : planted)
        EXPECT_EQ(fs::path(victim), fs::read_symlink(link)) << link;
    const std::vector<fs::path> files = made();
    ASSERT_EQ(kRecordings, files.size());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string name = file.filename().string();
        // YYYYMMDD-hhmmss-screen-N.avi: the plain name is the planted link's.
        EXPECT_EQ("-screen-", name.substr(15, 8));
        EXPECT_TRUE(planted.count(m_clips + name.substr(0, 22) + ".avi"));
        // A finished AVI; a recording stopped before its first picture (a slow
        // machine) holds none, and one that holds pictures decodes whole.
        int code = -1;
        const std::string frames = RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "stream=codec_name,nb_frames", "-of", "csv=p=0", file.string()},
                                              &code, 60000);
        EXPECT_EQ(0, code);
        EXPECT_EQ(0u, frames.find("mpeg4,")) << frames;
        if (std::atoi(frames.c_str() + std::min(frames.size(), size_t(6))) > 0) {
            EXPECT_EQ("", RunCommand({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, &code, 60000));
            EXPECT_EQ(0, code);
        }
    }
}

// This machine has no camera, as many a user's has none: camera mode opens,
// says so when asked to record, writes nothing and closes cleanly.
TEST_F(RecorderProgram, CameraModeWithoutACameraRefusesToRecord)
{
    const std::string window = OpenRecorder(false);
    ASSERT_FALSE(window.empty()) << ReadFile(m_root.Path() + "/out.txt");
    RunCommand({"xdotool", "key", "F3"});
    const std::string box = FindWindow("无法开始录制", 20000);
    ASSERT_FALSE(box.empty()) << ReadFile(m_appDir + "quorvix.log.txt");
    RunCommand({"xdotool", "windowfocus", "--sync", box});
    RunCommand({"xdotool", "key", "Return"});
    EXPECT_NE(std::string::npos, ReadFile(m_appDir + "quorvix.log.txt").find("camera recorder: no camera is open"));
    EXPECT_TRUE(Recordings(m_clips).empty());

    RunCommand({"xdotool", "windowfocus", "--sync", window});
    RunCommand({"xdotool", "key", "Escape"});
    int exitCode = -1;
    EXPECT_TRUE(m_program.Wait(20000, &exitCode));
    EXPECT_EQ(0, exitCode) << ReadFile(m_root.Path() + "/out.txt");
}

} // namespace
