#pragma once

#include <gtest/gtest.h>

#include "CameraTestSupport.h"
#include "FakeV4l2Device.h"
#include "V4l2Syscalls.h"

// Every camera test runs against its own fake device, collects the log, and
// ends with every descriptor closed and every buffer unmapped.
class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override { SetV4l2Syscalls(&fake); }
    void TearDown() override
    {
        EXPECT_EQ(fake.OpenDescriptors(), 0);
        EXPECT_EQ(fake.MappedBuffers(), 0);
        SetV4l2Syscalls(nullptr);
    }

    LogLines log;
    FakeV4l2Device fake;
};
