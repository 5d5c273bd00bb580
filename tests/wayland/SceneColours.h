#pragma once

// What the test scene (wayland_scene.cpp) shows, in its window's
// device-independent pixels: four quadrants of colours whose channels all
// differ (a swapped byte order shows) and a white bar running along a band.
namespace scene {
struct Rgb {
    int r, g, b;
};
constexpr Rgb kTopLeft{200, 30, 10};
constexpr Rgb kTopRight{20, 180, 60};
constexpr Rgb kBottomLeft{40, 70, 220};
constexpr Rgb kBottomRight{250, 250, 120};
constexpr int kBandTop = 40;
constexpr int kBandHeight = 40;
constexpr int kBarWidth = 40;
constexpr int kBarStep = 8;
constexpr int kStepMs = 40;
} // namespace scene
