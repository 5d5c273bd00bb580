#include "SoundInputs.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "AudioCaptureListener.h"
#include "AudioInputDevice.h"
#include "MMPacket.h"
#include "MediaFormat.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "Recorder.h"
#include "SoundMixer.h"
#include "SoundServer.h"

namespace {

constexpr int kMixFrames = MediaFormat::kAudioBlockFrames;
constexpr int kStereoRate = MediaFormat::kAudioRate;
constexpr int kFrameBytes = MediaFormat::kAudioFrameBytes;
constexpr int64_t kBlockUs = int64_t(kMixFrames) * 1000000 / MediaFormat::kAudioRate;

// Opened when the system lists no device of the kind: the brace form of an
// identifier no device has, so that opening fails with its log line.
const char* const kStereoGuid = "{C85B95D6-D19A-4A55-9DFD-6DF7441993BC}";
const char* const kMicGuid = "{C08B1B03-9771-4802-87A9-E48679E9A907}";

void CopyGuid(char (&to)[128], const char* from)
{
    strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

} // namespace

int SoundInputs::MicRateFromSetting(const std::string& key, const std::string& value)
{
    if (value.empty())
        return MediaFormat::kMicRate;
    // Digits only, few enough that the number cannot overflow.
    bool digits = value.size() <= 9;
    for (char c : value)
        digits = digits && c >= '0' && c <= '9';
    const int rate = digits ? std::atoi(value.c_str()) : 0;
    if (!MediaFormat::IsMicRate(rate)) {
        LogWarning(&g_log,
                   "sound inputs: %s=%s in the settings is not a rate the microphone can be taken at (%d, %d or "
                   "%d); it is taken at %d Hz\n",
                   key.c_str(), value.c_str(), MediaFormat::kAudioRate, MediaFormat::kAudioRate / 2,
                   MediaFormat::kAudioRate / 4, MediaFormat::kMicRate);
        return MediaFormat::kMicRate;
    }
    return rate;
}

int SoundInputs::SetMicRate(int rate)
{
    if (m_open) {
        LogError(&g_log, "sound inputs: the microphone's rate cannot change while the inputs are open\n");
        return -1;
    }
    if (!MediaFormat::IsMicRate(rate)) {
        LogError(&g_log, "sound inputs: the microphone cannot be taken at %d Hz\n", rate);
        return -1;
    }
    m_micRate = rate;
    m_micFrames = MediaFormat::BlockFramesAt(rate);
    return 0;
}

SoundInputs::SoundInputs()
{
    m_lock.Create();
    m_wake.Create(0);
    for (std::atomic<int>& counter : m_levelCounters)
        counter = 0;
    for (std::atomic<int>& state : m_state)
        state = kClosed;
}

SoundInputs::~SoundInputs()
{
    Close();
}

int SoundInputs::Open()
{
    Close();
    m_open = true;
    m_bridge.Start();

    // The last device of each kind in the system's list: the defaults come last.
    char stereoId[128];
    char micId[128];
    CopyGuid(stereoId, kStereoGuid);
    CopyGuid(micId, kMicGuid);
    std::vector<AudioInputDevice> devices;
    EnumerateSoundDevices(devices);
    for (const AudioInputDevice& d : devices)
        CopyGuid(d.monitor ? stereoId : micId, d.guid);

    {
        OS_MutexLock guard(m_lock);
        m_mixBuffer = std::make_unique<int16_t[]>(size_t(kMixFrames) * 2);
        m_mixer = std::make_unique<SoundMixer>();
        m_mixer->Init(kMixFrames);
        if (m_micRate != MediaFormat::kAudioRate)
            m_resampler.Init(m_micRate);
    }

    // The stereo mix stands on its own, whatever became of the microphone.
    const int mic = OpenInput(AUDIO_SOURCE_MIC, micId);
    const int stereo = OpenInput(AUDIO_SOURCE_STEREO, stereoId);
    // Inputs that failed for want of a server wait for one.
    if ((mic < 0 || stereo < 0) && !SoundServerAnswers(kRetryMs)) {
        for (int id : { AUDIO_SOURCE_MIC, AUDIO_SOURCE_STEREO }) {
            if (m_state[id] == kClosed)
                m_state[id] = kNoServer;
        }
        LogWarning(&g_log, "sound inputs: no sound server answers; asking again every %d ms\n", kRetryMs);
    }
    m_stopWatching = false;
    m_watching = m_watcher.Start() == 0;
    if (!m_watching)
        LogError(&g_log, "sound inputs: cannot start watching for the sound server\n");
    return mic == 0 && stereo == 0 ? 0 : -1;
}

int SoundInputs::OpenInput(int id, const char* guid)
{
    std::unique_ptr<Recorder>& recorder = RecorderOf(id);
    recorder = std::make_unique<Recorder>(this);
    const bool mic = id == AUDIO_SOURCE_MIC;
    if (recorder->Open(guid, id, mic ? m_micRate : kStereoRate, mic ? m_micFrames : kMixFrames) != 0) {
        LogError(&g_log, mic ? "failed to open microphone device! \n" : "failed to open stereo device! \n");
        recorder.reset();
        m_state[id] = kClosed;
        return -1;
    }
    if (mic) {
        LogInfo(&g_log, "Start microphone capture . \n");
        LogInfo(&g_log, "sound inputs: the microphone is taken at %d Hz%s\n", m_micRate,
                m_micRate == MediaFormat::kAudioRate ? "" : " and resampled to the recording's rate");
    } else {
        LogInfo(&g_log, "Start stereo capture: %s \n", guid);
    }
    m_state[id] = kOpen;
    recorder->StartCapture();
    return 0;
}

void SoundInputs::Close()
{
    if (!m_open)
        return;
    m_open = false;
    if (m_watching) {
        m_stopWatching = true;
        m_wake.Post();
        OS_Thread::Join(&m_watcher);
        m_watching = false;
    }
    if (m_stereoRecorder) {
        m_stereoRecorder->Close();
        m_stereoRecorder.reset();
        LogInfo(&g_log, "==> stop mixer capture .\n");
    }
    if (m_micRecorder) {
        m_micRecorder->Close();
        m_micRecorder.reset();
        LogInfo(&g_log, "==> stop microphone capture .\n");
    }
    for (std::atomic<int>& state : m_state)
        state = kClosed;
    {
        OS_MutexLock guard(m_lock);
        m_recording = false;
        m_mixBuffer.reset();
        if (m_mixer)
            m_mixer->Reset();
        m_mixer.reset();
    }
    m_bridge.Stop();
}

bool SoundInputs::IsOpen(int id) const
{
    return (id == AUDIO_SOURCE_STEREO || id == AUDIO_SOURCE_MIC) && m_state[id] == kOpen;
}

bool SoundInputs::IsWaitingForServer(int id) const
{
    return (id == AUDIO_SOURCE_STEREO || id == AUDIO_SOURCE_MIC)
           && (m_state[id] == kLost || m_state[id] == kNoServer);
}

bool SoundInputs::IsLost(int id) const
{
    return (id == AUDIO_SOURCE_STEREO || id == AUDIO_SOURCE_MIC) && m_state[id] == kLost;
}

void SoundInputs::OnRecorderLost(int id)
{
    if (id != AUDIO_SOURCE_STEREO && id != AUDIO_SOURCE_MIC)
        return;
    m_state[id] = kLost;
    LogWarning(&g_log, "sound inputs: the sound server went away (source %d); its input is silent until it is back\n",
               id);
    m_bridge.Post(kInputsChanged, uint(id), 0);
    m_wake.Post();
}

void SoundInputs::Watch()
{
    while (!m_stopWatching) {
        m_wake.TimedWait(kRetryMs);
        if (m_stopWatching)
            break;
        bool waiting = false;
        for (int id : { AUDIO_SOURCE_MIC, AUDIO_SOURCE_STEREO })
            waiting = waiting || IsWaitingForServer(id);
        if (!waiting)
            continue;
        LogDebug(&g_log, "sound inputs: asking for the sound server\n");
        if (SoundServerAnswers(kRetryMs) && !m_stopWatching)
            Reopen();
    }
}

void SoundInputs::Reopen()
{
    char stereoId[128];
    char micId[128];
    CopyGuid(stereoId, kStereoGuid);
    CopyGuid(micId, kMicGuid);
    std::vector<AudioInputDevice> devices;
    if (EnumerateSoundDevices(devices) < 0)
        return; // gone again: asked once more later
    for (const AudioInputDevice& d : devices)
        CopyGuid(d.monitor ? stereoId : micId, d.guid);
    for (int id : { AUDIO_SOURCE_MIC, AUDIO_SOURCE_STEREO }) {
        if (!IsWaitingForServer(id))
            continue;
        // The silent stand-in goes; its blocks stop before the new ones come.
        if (std::unique_ptr<Recorder>& old = RecorderOf(id)) {
            old->Close();
            old.reset();
        }
        if (OpenInput(id, id == AUDIO_SOURCE_MIC ? micId : stereoId) == 0)
            LogInfo(&g_log, "sound inputs: the sound server is back, source %d is captured again\n", id);
        m_bridge.Post(kInputsChanged, uint(id), 0);
    }
}

void SoundInputs::SetUsed(int id, bool used)
{
    if (id == AUDIO_SOURCE_STEREO)
        m_stereoUsed = used;
    else if (id == AUDIO_SOURCE_MIC)
        m_micUsed = used;
}

bool SoundInputs::IsUsed(int id) const
{
    return id == AUDIO_SOURCE_STEREO ? m_stereoUsed.load() : id == AUDIO_SOURCE_MIC && m_micUsed.load();
}

void SoundInputs::SetListener(AudioCaptureListener* listener)
{
    OS_MutexLock guard(m_lock);
    m_listener = listener;
}

void SoundInputs::StartRecording()
{
    OS_MutexLock guard(m_lock);
    if (m_mixer)
        m_mixer->Reset();
    if (m_micRate != MediaFormat::kAudioRate)
        m_resampler.Init(m_micRate);
    m_handedUntilUs = 0;
    m_recording = true;
}

void SoundInputs::StopRecording(int64_t untilUs)
{
    // Only an input in use that delivers (sound, or silence while the server
    // is away) brings sound up to the stop.
    auto delivers = [this](int id) { return m_state[id] == kOpen || m_state[id] == kLost; };
    const bool heard = (m_stereoUsed && delivers(AUDIO_SOURCE_STEREO)) || (m_micUsed && delivers(AUDIO_SOURCE_MIC));
    if (untilUs != 0 && heard && m_recording) {
        const int64_t deadline = OS_MonotonicUs() + int64_t(kStopWaitMs) * 1000;
        while (m_handedUntilUs < untilUs && OS_MonotonicUs() < deadline)
            OS_Sleep(5);
        if (m_handedUntilUs < untilUs)
            LogWarning(&g_log, "sound inputs: the sound ends %.1f ms before the stop\n",
                       double(untilUs - m_handedUntilUs) / 1000.0);
    }
    OS_MutexLock guard(m_lock);
    m_recording = false;
    if (m_mixer)
        m_mixer->Reset();
}

int SoundInputs::PeakLevel(const int16_t* samples, int count)
{
    int peak = 0;
    for (int i = 0; samples && i < count; i++) {
        const int v = samples[i] < 0 ? -int(samples[i]) : int(samples[i]);
        if (v > peak)
            peak = v;
    }
    if (peak > 19660)
        peak = 19660;
    return peak * 100 / 19660;
}

void SoundInputs::OnRecorderData(int id, int64_t captureUs, const void* data, int bytes)
{
    if (id != AUDIO_SOURCE_STEREO && id != AUDIO_SOURCE_MIC) {
        LogError(&g_log, "volume panel: block of unknown source %d dropped\n", id);
        return;
    }
    const int expected = (id == AUDIO_SOURCE_STEREO ? kMixFrames : m_micFrames) * kFrameBytes;
    if (!data || bytes != expected) {
        LogError(&g_log, "volume panel: block of %d bytes from source %d dropped (expected %d)\n", bytes, id,
                 expected);
        return;
    }

    // Every seventh block of a source shows its level.
    std::atomic<int>& counter = m_levelCounters[id];
    if (counter.fetch_add(1) > 5) {
        counter = 0;
        m_bridge.Post(id, uint(PeakLevel(static_cast<const int16_t*>(data), bytes / 2)), 0);
    }

    if (!m_recording)
        return;
    if (id == AUDIO_SOURCE_STEREO ? !m_stereoUsed : !m_micUsed)
        return;

    OS_MutexLock guard(m_lock);
    // Looked at again under the lock: StopRecording may have ended the
    // recording since, and nothing may reach the listener after it returned.
    if (!m_recording || !m_mixer || !m_mixBuffer)
        return;
    MMPacket record;
    if (id == AUDIO_SOURCE_STEREO || m_micRate == MediaFormat::kAudioRate) {
        // Already at the recording's rate: taken over as it is.
        if (record.CopyFrom(static_cast<const uint8_t*>(data), bytes, captureUs) < 0)
            return;
    } else {
        const int size = kMixFrames * kFrameBytes;
        uint8_t* buffer = new (std::nothrow) uint8_t[size];
        if (!buffer)
            return;
        m_resampler.Resample(data, m_micFrames, buffer, kMixFrames);
        record.Assign(buffer, size, captureUs - m_resampler.DelayUs(), true);
    }
    m_mixer->MarkActive(id);
    int64_t stampUs = 0;
    if (m_mixer->Mix(id, record, m_mixBuffer.get(), &stampUs) == 1) {
        if (m_listener)
            m_listener->OnAudioSamples(m_mixBuffer.get(), kMixFrames, stampUs);
        m_handedUntilUs = stampUs + kBlockUs;
    }
}
