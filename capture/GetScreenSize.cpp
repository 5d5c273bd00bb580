/*
 * Gets the size from the rectangle query and drops the corner.
 */
#include "GetScreenSize.h"

int GetScreenSize(int32_t* width, int32_t* height)
{
    int32_t x = 0;
    int32_t y = 0;
    return GetScreenRect(&x, &y, width, height);
}
