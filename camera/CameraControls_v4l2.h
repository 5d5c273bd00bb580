#pragma once

// The picture controls of an open V4L2 device, as percentages of their
// ranges. Only integer controls that are present, enabled and (for writing)
// writable are touched.
class CameraControls {
public:
    enum Control { kBrightness, kContrast, kSaturation };

    // Sets the control `percent` % into its range. 0, or -1 when the control
    // was skipped or the device refused the value.
    static int SetPercent(int fd, Control control, int percent);
    // Reads the control as a percentage of its range into *percent. -1 (and
    // *percent unchanged) when the control is missing, unreadable or its
    // range is empty.
    static int GetPercent(int fd, Control control, int* percent);
};
