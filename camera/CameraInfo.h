#pragma once

#include <string>
#include <vector>

// One video capture device as the system lists it.
struct CameraInfo {
    std::string friendlyName; // the device's name as its driver gives it; shown to the user
    std::string description;  // empty: the system keeps none
    std::string devicePath;   // the key by which the camera is opened
};

// Appends one record per device that can capture pictures and stream them, in
// the order of the device nodes' numbers, without clearing `cameras` first.
// 0, also when there is no device; -1 when the devices cannot be listed.
int EnumerateCameras(std::vector<CameraInfo>* cameras);
