#pragma once

#include <cstdint>

// The media a recording is made of, defined once for every layer: the sound
// that sources deliver and the file carries, and the picture formats the
// converters take.
namespace MediaFormat {

// Sound: interleaved stereo signed 16-bit samples at 44100 Hz, in blocks of
// 1152 frames (one MP3 frame, so a block is one encoder frame).
constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 2;
constexpr int kAudioSampleBytes = 2;
constexpr int kAudioFrameBytes = kAudioChannels * kAudioSampleBytes;
constexpr int kAudioBlockFrames = 1152;
constexpr int kAudioBlockBytes = kAudioBlockFrames * kAudioFrameBytes;

// The microphone's capture rate unless the settings say otherwise: the
// recording's own, so that its sound is taken over as it comes. The settings
// may ask for a half or a quarter of it instead (a narrower band, for those
// who want the older sound); a block at any of these rates is a whole number
// of frames as long in time as one block of the recording.
constexpr int kMicRate = kAudioRate;
constexpr int kNarrowMicRate = kAudioRate / 4;

// Whether the microphone can be captured at `rate`: kAudioRate, or a half or
// a quarter of it.
constexpr bool IsMicRate(int rate)
{
    return rate == kAudioRate || rate == kAudioRate / 2 || rate == kAudioRate / 4;
}

// Pictures: four-character codes as little-endian 32-bit numbers; 0 is
// uncompressed BGR(X) with the top row first.
constexpr uint32_t kFourccYUY2 = 0x32595559; // "YUY2"
constexpr uint32_t kFourccYV12 = 0x32315659; // "YV12"
constexpr uint32_t kUncompressed = 0;

// The screen is taken at 4 bytes per pixel (blue, green, red, unused).
constexpr int32_t kScreenBitsPerPixel = 32;
// Camera recordings run at this many pictures a second.
constexpr int kCameraFrameRate = 25;

// Frames of `rate` Hz as long in time as one block of the recording.
constexpr int BlockFramesAt(int rate)
{
    return static_cast<int>(int64_t(kAudioBlockFrames) * rate / kAudioRate);
}

} // namespace MediaFormat
