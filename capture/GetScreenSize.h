#pragma once

#include <cstdint>

// The primary screen's size in physical pixels. 0, or -1 (sizes 0) when the
// display cannot be reached.
int GetScreenSize(int32_t* width, int32_t* height);
// The same with the primary screen's top-left corner on the desktop.
int GetScreenRect(int32_t* x, int32_t* y, int32_t* width, int32_t* height);
