// PipeWireStream against a video source of known pixels on the test
// desktop's PipeWire: every byte order it accepts, rows with and without
// padding, and the end of the stream when the source goes away.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "PipeWireStream.h"
#include "StreamEnds.h"
#include "TestProcess.h"
#include "TestVideoSource.h"

namespace {
constexpr int kWidth = 96;
constexpr int kHeight = 54;

struct Case {
    const char* name;
    TestVideoSource::Order order;
    int padding; // bytes after each row
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class PipeWireStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(PipeWireStreamTest, PicturesArriveAsBgrxRowsAndTheSourcesEndIsToldOnce)
{
    const Case& c = GetParam();
    TestVideoSource source;
    ASSERT_TRUE(source.Start(c.order, kWidth, kHeight, kWidth * 4 + c.padding));
    ASSERT_TRUE(WaitFor(10000, [&] { return source.Node() != 0; }));

    const int fd = ConnectToPipeWire();
    ASSERT_GE(fd, 0);
    PipeWireStream stream;
    StreamEnds ends;
    ASSERT_EQ(stream.Open(fd, source.Node(), &ends), 0);
    close(fd); // the stream has its own
    EXPECT_EQ(stream.Width(), kWidth);
    EXPECT_EQ(stream.Height(), kHeight);

    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    EXPECT_EQ(stream.CopyPicture(picture.data(), kWidth, kHeight), -1) << "no picture yet";
    ASSERT_TRUE(WaitFor(10000, [&] { return source.Send() && stream.PicturesReceived() >= 1; }));
    ASSERT_EQ(stream.CopyPicture(picture.data(), kWidth, kHeight), 0);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t r, g, b;
            TestVideoSource::Expected(x, y, &r, &g, &b);
            const uint8_t* p = picture.data() + (size_t(y) * kWidth + x) * 4;
            if (p[0] != b || p[1] != g || p[2] != r) {
                if (wrong++ == 0)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is B,G,R " << int(p[0]) << "," << int(p[1])
                                  << "," << int(p[2]) << ", not " << int(b) << "," << int(g) << "," << int(r);
            }
        }
    }
    EXPECT_EQ(wrong, 0);

    // A rectangle at the far corner: its rows come from the right places.
    std::vector<uint8_t> rect(10 * 6 * 4);
    ASSERT_EQ(stream.CopyRect(rect.data(), kWidth - 10, kHeight - 6, 10, 6), 0);
    uint8_t r, g, b;
    TestVideoSource::Expected(kWidth - 1, kHeight - 1, &r, &g, &b);
    EXPECT_EQ(rect[rect.size() - 4], b);
    EXPECT_EQ(rect[rect.size() - 3], g);
    EXPECT_EQ(rect[rect.size() - 2], r);

    source.Stop();
    ASSERT_TRUE(WaitFor(10000, [&] { return ends.Calls() > 0; })) << "the end was not told";
    EXPECT_TRUE(stream.Ended());
    stream.Close();
    EXPECT_EQ(ends.Calls(), 1) << ends.Reason();
}

INSTANTIATE_TEST_SUITE_P(Orders, PipeWireStreamTest,
                         ::testing::Values(Case{"BGRx", TestVideoSource::Order::BGRx, 0},
                                           Case{"BGRA", TestVideoSource::Order::BGRA, 0},
                                           Case{"RGBx", TestVideoSource::Order::RGBx, 0},
                                           Case{"RGBA", TestVideoSource::Order::RGBA, 0},
                                           Case{"BGRxPadded", TestVideoSource::Order::BGRx, 36},
                                           Case{"RGBAPadded", TestVideoSource::Order::RGBA, 36}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace
