#include "window_layout.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The library's Qt windows here: never narrower than their toolbar, 1501
// pixels, with 28 rows of toolbar above the picture and 20 of status bar below.
constexpr WindowChrome qt{1501, 0, 48};
// The same inside a window manager's frame of 1 pixel and a 20-row title.
constexpr WindowChrome framed{1503, 2, 70};

struct Case {
    const char* name;
    cv::Rect area;
    cv::Size frame;      // the first window's picture
    cv::Size composite;  // the second one's
    WindowChrome chrome;
    cv::Size shown_frame, shown_composite;
    cv::Rect first, second;
};

const Case cases[] = {
    // 3360 + 1501 across: too wide; 288 + 288 down: fits
    {"fits one above the other", {0, 0, 1920, 1080}, {960, 240}, {320, 240}, qt, {960, 240},
     {320, 240}, {0, 0, 1501, 288}, {0, 288, 1501, 288}},
    {"fits side by side", {0, 0, 3200, 1000}, {1500, 480}, {500, 480}, qt, {1500, 480},
     {500, 480}, {0, 0, 1501, 528}, {1501, 0, 1501, 528}},
    // 5760 -> 1920 across is the limit: a third, and 408 + 408 rows down
    {"three full-HD panels on a full-HD screen", {0, 0, 1920, 1080}, {5760, 1080}, {1920, 1080},
     qt, {1920, 360}, {640, 360}, {0, 0, 1920, 408}, {0, 408, 1501, 408}},
    // the work area's corner is where the first window goes; the frame's 2
    // columns leave 1918 for the picture
    {"inside a work area", {0, 30, 1920, 1050}, {5760, 1080}, {1920, 1080}, framed, {1918, 359},
     {639, 359}, {0, 30, 1920, 429}, {0, 459, 1503, 429}},
    // 2 * (rows + 48) <= 1000: 452 rows, at a factor just under 453 / 1080
    {"limited by the height", {0, 0, 3000, 1000}, {5760, 1080}, {1920, 1080}, qt, {2415, 452},
     {805, 452}, {0, 0, 2415, 500}, {0, 500, 1501, 500}},
    // a toolbar wider than the screen counts as wide as the screen
    {"a screen narrower than the toolbar", {0, 0, 1024, 768}, {300, 100}, {100, 100}, qt, {300, 100},
     {100, 100}, {0, 0, 1024, 148}, {0, 148, 1024, 148}},
};

class Layout : public testing::TestWithParam<Case> {};

TEST_P(Layout, PlacesAndScales)
{
    const Case& c = GetParam();
    const WindowLayout layout = lay_out_windows(c.area, {c.frame, c.composite}, {c.chrome, c.chrome});
    ASSERT_EQ(layout.windows.size(), 2u);
    EXPECT_EQ(layout.scale < 1, c.shown_frame != c.frame);
    EXPECT_EQ(layout.shown[0], c.shown_frame);
    EXPECT_EQ(layout.shown[1], c.shown_composite);
    EXPECT_EQ(layout.windows[0], c.first);
    EXPECT_EQ(layout.windows[1], c.second);
    for (const cv::Rect& window : layout.windows)
        EXPECT_EQ(window & c.area, window) << "outside the area";
    EXPECT_TRUE((layout.windows[0] & layout.windows[1]).empty()) << "overlapping";
}

INSTANTIATE_TEST_SUITE_P(Cases, Layout, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(Layout, OneWindowLargerThanTheScreenIsScaledIntoIt)
{
    const WindowLayout layout = lay_out_windows({0, 0, 1920, 1080}, {{4000, 3000}}, {qt});
    ASSERT_EQ(layout.windows.size(), 1u);
    // 1080 - 48 = 1032 rows, at a factor just under 1033 / 3000
    EXPECT_EQ(layout.shown[0], cv::Size(1377, 1032));
    EXPECT_EQ(layout.windows[0], cv::Rect(0, 0, 1501, 1080));
}

TEST(Layout, NothingWhenNotEvenTheChromeFits)
{
    EXPECT_TRUE(lay_out_windows({0, 0, 800, 90}, {{300, 100}, {100, 100}}, {qt, qt}).windows.empty());
    EXPECT_TRUE(lay_out_windows({0, 0, 0, 0}, {{300, 100}}, {qt}).windows.empty());
}

TEST(ScaledSize, KeepsExactFactorsAndAtLeastAPixel)
{
    EXPECT_EQ(scaled_size({5760, 1080}, 1.0 / 3), cv::Size(1920, 360));
    EXPECT_EQ(scaled_size({3, 1000}, 0.01), cv::Size(1, 10));
    EXPECT_EQ(scaled_size({640, 480}, 1), cv::Size(640, 480));
}

} // namespace
