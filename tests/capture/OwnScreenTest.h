#pragma once

// The base of the capture tests' fixtures: for each suite an X server of its
// own (DISPLAY names it) showing the pattern with a red box and a green one,
// and the program log collected from the suite's start, cleared for each test.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "LogLines.h"
#include "OwnXvfb.h"
#include "ScreenContent.h"

class OwnScreenTest : public ::testing::Test {
public:
    static constexpr int kWidth = 1366;
    static constexpr int kHeight = 768;
    static constexpr uint32_t kRed = 0xff0000;

protected:
    static void SetUpTestSuite()
    {
        s_log = new LogLines;
        s_xvfb = new OwnXvfb;
        ASSERT_TRUE(s_xvfb->Start((std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24").c_str()));
        setenv("DISPLAY", s_xvfb->Display().c_str(), 1);
        s_content = new ScreenContent;
        // A red box where the worked example's rectangle (100, 50, 640 x 480) cuts it.
        ASSERT_TRUE(s_content->Show({{600, 400, 300, 200, kRed}, {0, 700, 40, 68, 0x00ff00}}));
    }
    static void TearDownTestSuite()
    {
        delete s_content;
        s_content = nullptr;
        delete s_xvfb;
        s_xvfb = nullptr;
        delete s_log;
        s_log = nullptr;
    }
    void SetUp() override { s_log->Clear(); }

    static inline LogLines* s_log = nullptr;
    static inline OwnXvfb* s_xvfb = nullptr;
    static inline ScreenContent* s_content = nullptr;
};
