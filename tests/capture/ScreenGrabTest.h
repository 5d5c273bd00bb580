#pragma once

// The base of the fixtures that capture from their own screen: each test
// starts with a frame pool of four blocks large enough for any picture and a
// grabber open at 32 bits.
#include <gtest/gtest.h>

#include "MemPool.h"
#include "OwnScreenTest.h"
#include "ScreenGrabber.h"

class ScreenGrabTest : public OwnScreenTest {
protected:
    void SetUp() override
    {
        OwnScreenTest::SetUp();
        g_memPool.Init(1920 * 1440 * 4, 4);
        ASSERT_EQ(m_grabber.Open(32), 0);
    }

    ScreenGrabber m_grabber;
};
