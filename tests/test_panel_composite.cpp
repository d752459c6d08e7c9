// SPDX-License-Identifier: MIT
#include "cpu_kernels.hpp"
#include "panel_composite.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uchar outside = 0xee;  // around a frame: must never reach the composite
constexpr uchar untouched = 0x5a;  // around a composite: must never change

// Byte 0 of frame pixel (p, y) holds 16y + p, the other two bytes noise.
cv::Mat counting_frame(int cols, int rows)
{
    cv::Mat frame(rows, cols, CV_8UC3);
    cv::randu(frame, 0, 256);
    for (int y = 0; y < rows; y++)
        for (int p = 0; p < cols; p++)
            frame.at<cv::Vec3b>(y, p)[0] = static_cast<uchar>(16 * y + p);
    return frame;
}

// What the composite should hold, channel by channel from the panels' byte 0,
// with 0 where the frame has no pixel.
cv::Mat expected_composite(const cv::Mat& frame, int panel_width, int rows)
{
    cv::Mat expected(rows, panel_width, CV_8UC3, cv::Scalar::all(0));
    for (int y = 0; y < std::min(rows, frame.rows); y++)
        for (int x = 0; x < panel_width; x++)
            for (int panel = 0; panel < 3; panel++) {
                const int column = panel * panel_width + x;
                if (column < frame.cols)
                    expected.at<cv::Vec3b>(y, x)[2 - panel]
                        = frame.ptr(y)[column * frame.elemSize()];
            }
    return expected;
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A composite of cols by rows inside a larger image whose border is watched.
struct WatchedComposite {
    cv::Mat parent;
    cv::Mat inner;

    WatchedComposite(int cols, int rows)
        : parent(rows + 2, cols + 3, CV_8UC3, cv::Scalar::all(untouched))
        , inner(parent(cv::Rect(1, 1, cols, rows)))
    {
    }

    bool border_untouched() const
    {
        cv::Mat copy = parent.clone();
        copy(cv::Rect(1, 1, inner.cols, inner.rows)).setTo(cv::Scalar::all(untouched));
        return cv::countNonZero(copy.reshape(1) != untouched) == 0;
    }
};

TEST(ComposePanels, WorkedExample)
{
    // A frame 12 pixels wide: panels of 4, pixel (p, y) holding 16y + p.
    const cv::Mat frame = counting_frame(12, 2);
    cv::Mat composite(2, 4, CV_8UC3, cv::Scalar::all(untouched));
    compose_panels(frame, composite, 4, 2);
    // (0, 0): blue from (8, 0), green from (4, 0), red from (0, 0).
    EXPECT_EQ(composite.at<cv::Vec3b>(0, 0), cv::Vec3b(8, 4, 0));
    // (3, 1): blue 16 + 11, green 16 + 7, red 16 + 3.
    EXPECT_EQ(composite.at<cv::Vec3b>(1, 3), cv::Vec3b(27, 23, 19));
    EXPECT_TRUE(same(composite, expected_composite(frame, 4, 2)));
}

TEST(ComposePanels, ReadsOnlyByte0OfFramePixels)
{
    cv::Mat frame = counting_frame(30, 5);
    cv::Mat first(5, 10, CV_8UC3), second(5, 10, CV_8UC3);
    compose_panels(frame, first, 10, 5);
    for (int y = 0; y < frame.rows; y++)
        for (int p = 0; p < frame.cols; p++) {
            frame.at<cv::Vec3b>(y, p)[1] ^= 0xff;
            frame.at<cv::Vec3b>(y, p)[2] += 77;
        }
    compose_panels(frame, second, 10, 5);
    EXPECT_TRUE(same(first, second));
}

TEST(ComposePanels, IdenticalGreyPanelsGiveGreyPicture)
{
    cv::Mat panel(7, 9, CV_8UC1);
    cv::randu(panel, 0, 256);
    cv::Mat grey, frame;
    cv::merge(std::vector<cv::Mat>{panel, panel, panel}, grey);
    cv::hconcat(std::vector<cv::Mat>{grey, grey, grey}, frame);
    cv::Mat composite(7, 9, CV_8UC3);
    compose_panels(frame, composite, 9, 7);
    EXPECT_TRUE(same(composite, grey));
}

TEST(ComposePanels, NothingWrittenWithoutRowsOrColumns)
{
    const cv::Mat frame = counting_frame(12, 2);
    const cv::Size sizes[] = {{0, 2}, {-1, 2}, {4, 0}, {4, -3}, {-4, -4}};
    for (const cv::Size& size : sizes) {
        cv::Mat composite(2, 4, CV_8UC3, cv::Scalar::all(untouched));
        compose_panels(frame, composite, size.width, size.height);
        EXPECT_EQ(cv::countNonZero(composite.reshape(1) != untouched), 0)
            << "panel width " << size.width << ", rows " << size.height;
    }
}

TEST(ComposePanels, CompositeOfAnotherTypeIsLeftAlone)
{
    const cv::Mat frame = counting_frame(12, 2);
    for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3}) {
        cv::Mat composite(2, 4, type, cv::Scalar::all(untouched));
        const cv::Mat before = composite.clone();
        compose_panels(frame, composite, 4, 2);
        EXPECT_TRUE(same(composite, before)) << "type " << type;
    }
}

TEST(ComposePanels, AnEmptyFrameGivesABlackComposite)
{
    WatchedComposite composite(4, 3);
    compose_panels(cv::Mat(), composite.inner, 4, 3);
    EXPECT_EQ(cv::countNonZero(composite.inner.reshape(1)), 0);
    EXPECT_TRUE(composite.border_untouched());
}

// A frame of frame_cols by frame_rows, optionally inside a larger image (so
// that its rows are padded), composed with panel_width and rows.
struct Shape {
    const char* name;
    int frame_cols;
    int frame_rows;
    int panel_width;
    int rows;
    bool padded;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape)
{
    return out << shape.name;
}

// A way to compose: one of the kernels, or compose_panels with its own.
struct Composer {
    const char* name;
    std::function<void(const cv::Mat&, cv::Mat&, int, int)> compose;
};

std::ostream& operator<<(std::ostream& out, const Composer& composer)
{
    return out << composer.name;
}

std::vector<Composer> composers()
{
    std::vector<Composer> all;
    for (const PanelRowKernel& kernel : panel_row_kernels())
        all.push_back({kernel.name, [row = kernel.row](const cv::Mat& frame, cv::Mat& composite,
                                                        int panel_width, int rows) {
                           compose_panels_with(row, frame, composite, panel_width, rows);
                       }});
    all.push_back({"chosen", compose_panels});
    return all;
}

// On a processor with SSSE3 both kernels are tried on every shape below,
// and compose_panels runs the faster.
TEST(ComposePanels, RunsTheSSSE3KernelWhereTheProcessorHasIt)
{
#ifdef TRIMOSA_X86
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "this processor has no SSSE3: only the plain kernel runs here";
    std::vector<std::string> names;
    for (const PanelRowKernel& kernel : panel_row_kernels())
        names.push_back(kernel.name);
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "ssse3"}));
    EXPECT_STREQ(compose_panels_kernel().name, "ssse3");
#else
    GTEST_SKIP() << "not an x86 processor: only the plain kernel runs here";
#endif
}

// Every shape with every kernel this processor can run, and with compose_panels.
class ComposePanelsShapes : public testing::TestWithParam<std::tuple<Composer, Shape>> {};

TEST_P(ComposePanelsShapes, MatchThePanelsAndStayInsideBothImages)
{
    const auto& [composer, shape] = GetParam();
    const int margin = shape.padded ? 5 : 0;
    cv::Mat parent(shape.frame_rows + 2 * margin, shape.frame_cols + 2 * margin, CV_8UC3,
                   cv::Scalar::all(outside));
    const cv::Mat frame
        = parent(cv::Rect(margin, margin, shape.frame_cols, shape.frame_rows));
    counting_frame(shape.frame_cols, shape.frame_rows).copyTo(frame);
    WatchedComposite composite(shape.panel_width, shape.rows);

    composer.compose(frame, composite.inner, shape.panel_width, shape.rows);

    EXPECT_TRUE(same(composite.inner, expected_composite(frame, shape.panel_width, shape.rows)));
    EXPECT_TRUE(composite.border_untouched());
}

const Shape shapes[] = {
    // exactly three panels wide
    {"one_pixel_panels", 3, 1, 1, 1, false},
    {"exact", 15, 4, 5, 4, false},
    {"exact_padded", 15, 4, 5, 4, true},
    // one or two columns beyond the panels, never read: 500 = 3 * 166 + 2
    {"one_column_over", 16, 3, 5, 3, false},
    {"two_columns_over", 500, 2, 166, 2, false},
    {"two_columns_over_padded", 17, 3, 5, 3, true},
    // frames narrower than three panels or shorter than the rows: what they
    // hold, and 0 for the rest
    {"right_panel_short", 13, 3, 5, 3, true},
    {"no_right_panel", 10, 3, 5, 3, true},
    {"middle_panel_short", 7, 3, 5, 3, true},
    {"rows_short", 15, 2, 5, 4, true},
    {"both_short", 8, 1, 5, 4, false},
    // whole blocks of sixteen pixels, and blocks with a tail
    {"one_block", 48, 2, 16, 2, false},
    {"block_and_tail", 51, 2, 17, 2, true},
    {"blocks_less_one", 93, 3, 31, 3, true},
    {"blocks_and_two_over", 194, 2, 64, 2, true},
    {"blocks_right_panel_short", 136, 2, 47, 2, true},
    {"wide", 1920, 4, 640, 4, true},
};

INSTANTIATE_TEST_SUITE_P(, ComposePanelsShapes,
                         testing::Combine(testing::ValuesIn(composers()), testing::ValuesIn(shapes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                 + std::get<1>(info.param).name;
                         });

TEST(ComposePanels, FramePixelsOfOtherSizesGiveTheirByte0)
{
    for (const int type : {CV_8UC1, CV_8UC4}) {
        cv::Mat frame(3, 12, type);
        cv::randu(frame, 0, 256);
        cv::Mat composite(3, 4, CV_8UC3);
        compose_panels(frame, composite, 4, 3);
        EXPECT_TRUE(same(composite, expected_composite(frame, 4, 3))) << "type " << type;
    }
}

} // namespace
