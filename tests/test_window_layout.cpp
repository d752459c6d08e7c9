// SPDX-License-Identifier: MIT
#include "window_layout.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

// What a window's frame adds around its picture. Plain windows with no
// window manager: the window is its picture.
const cv::Size plain{};
// Inside openbox's frame: a pixel each side, a 20-row title and a pixel below.
const cv::Size framed{2, 21};

struct Case {
    const char* name;
    cv::Rect area;
    cv::Size frame;      // the first window's picture
    cv::Size composite;  // the second one's
    cv::Size frame_adds;  // by each window's frame
    cv::Size shown_frame, shown_composite;
    cv::Rect first, second;
};

// Names the case rather than printing its bytes, pointer and all.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

const Case cases[] = {
    // 960 + 320 across a full-HD screen
    {"side by side at full size", {0, 0, 1920, 1080}, {960, 240}, {320, 240}, plain, {960, 240},
     {320, 240}, {0, 0, 960, 240}, {960, 0, 320, 240}},
    // across: 7680 in 1920, a quarter; down: 5760 in 1920, a third, 360 + 360 rows
    {"three full-HD panels on a full-HD screen", {0, 0, 1920, 1080}, {5760, 1080}, {1920, 1080},
     plain, {1920, 360}, {640, 360}, {0, 0, 1920, 360}, {0, 360, 640, 360}},
    // the work area's corner is where the first window goes; the frame's 2
    // columns leave 1918 for the picture, a factor of 1918 / 5760, and the
    // composite's 639 make it 3 x 639 = 1917: 359 rows, not the 360 of a
    // third
    {"framed inside a work area", {0, 30, 1920, 1050}, {5760, 1080}, {1920, 1080}, framed,
     {1917, 359}, {639, 359}, {0, 30, 1919, 380}, {0, 410, 641, 380}},
    // a full-HD clip on a full-HD screen: 1920 + 640 across in 1920, 0.75
    {"a full-HD clip on a full-HD screen", {0, 0, 1920, 1080}, {1920, 1080}, {640, 1080}, plain,
     {1440, 810}, {480, 810}, {0, 0, 1440, 810}, {1440, 0, 480, 810}},
    // and on a laptop's: 2560 in 1366, a factor of 0.5336, which gives
    // 1024 columns, 341 for the composite and 576 rows; 3 x 341 takes a
    // column from the frame, and from no other side
    {"a full-HD clip on a 1366x768 screen", {0, 0, 1366, 768}, {1920, 1080}, {640, 1080}, plain,
     {1023, 576}, {341, 576}, {0, 0, 1023, 576}, {1023, 0, 341, 576}},
    // a frame a column wider than its three panels: 1918 beside 639, as
    // rounded down, at a factor of 1918 / 5761
    {"a frame a column wider than its panels", {0, 30, 1920, 1050}, {5761, 1080}, {1920, 1080},
     framed, {1918, 359}, {639, 359}, {0, 30, 1920, 380}, {0, 410, 641, 380}},
    // a laptop's 1366 columns: 1920 of rgb in 1366 down (across would need
    // 2560), a factor of 1366 / 1920; 640 in 455 makes it 3 x 455 = 1365,
    // and 341 rows
    {"a 1366-wide work area", {0, 0, 1366, 738}, {1920, 480}, {640, 480}, plain, {1365, 341},
     {455, 341}, {0, 0, 1365, 341}, {0, 341, 455, 341}},
    // 960 in 320 columns: a third, which gives the composite 106 columns
    // and the frame 3 x 106 = 318
    {"a 320x240 screen", {0, 0, 320, 240}, {960, 240}, {320, 240}, plain, {318, 80}, {106, 80},
     {0, 0, 318, 80}, {0, 80, 106, 80}},
    // on 20x20 not even the frames fit, 22 rows high: a pixel of each
    // picture, side by side, where the windows run out of the area the least
    {"an area smaller than the frames", {0, 0, 20, 20}, {960, 240}, {320, 240}, framed,
     {1, 1}, {1, 1}, {0, 0, 3, 22}, {3, 0, 3, 22}},
    // a portrait full-HD screen: 5760 in 1080 columns, 3 x 360 of them, at a
    // factor of 0.1875: 202 rows
    {"a portrait screen", {0, 0, 1080, 1920}, {5760, 1080}, {1920, 1080}, plain, {1080, 202},
     {360, 202}, {0, 0, 1080, 202}, {0, 202, 360, 202}},
    // the right-hand monitor of 1280x1024 and 2560x1440 side by side: 1920
    // in 853 columns, and so 3 x 853 = 2559
    {"the second of two monitors", {1280, 0, 2560, 1440}, {5760, 1080}, {1920, 1080}, plain,
     {2559, 480}, {853, 480}, {1280, 0, 2559, 480}, {1280, 480, 853, 480}},
};

class LayoutCases : public testing::TestWithParam<Case> {};

TEST_P(LayoutCases, PlacesAndScales)
{
    const Case& c = GetParam();
    const WindowLayout::Plan layout
        = WindowLayout::plan(c.area, {c.frame, c.composite}, {c.frame_adds, c.frame_adds});
    ASSERT_EQ(layout.windows.size(), 2u);
    EXPECT_EQ(layout.scale < 1, c.shown_frame != c.frame);
    EXPECT_EQ(layout.shown[0], c.shown_frame);
    EXPECT_EQ(layout.shown[1], c.shown_composite);
    EXPECT_EQ(layout.windows[0], c.first);
    EXPECT_EQ(layout.windows[1], c.second);
    if (c.first.height <= c.area.height) {
        for (const cv::Rect& window : layout.windows)
            EXPECT_EQ(window & c.area, window) << "outside the area";
    }
    EXPECT_TRUE((layout.windows[0] & layout.windows[1]).empty()) << "overlapping";
}

INSTANTIATE_TEST_SUITE_P(, LayoutCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(Layout, OneWindowLargerThanTheScreenIsScaledIntoIt)
{
    const WindowLayout::Plan layout = WindowLayout::plan({0, 0, 1920, 1080}, {{4000, 3000}}, {framed});
    ASSERT_EQ(layout.windows.size(), 1u);
    // 1080 - 21 = 1059 rows, a factor of 1059 / 3000: 1412 columns
    EXPECT_EQ(layout.shown[0], cv::Size(1412, 1059));
    EXPECT_EQ(layout.windows[0], cv::Rect(0, 0, 1414, 1080));
}

TEST(Layout, TheRoomForWholeUnitsRoundsAsTheSidesDo)
{
    // A Wayland output of 2560x1440 pixels at scale 2: windows of whole
    // units, so each frame holds a column and a row to spare, which the
    // factor, 2560 / 5760, does not give up. The frame is 2559 columns, 3 x
    // 853, and 1280 units with its black column; 480 rows, not 479.
    const cv::Size spare{1, 1};
    const WindowLayout::Plan layout = WindowLayout::plan(
        {0, 0, 2560, 1440}, {{5760, 1080}, {1920, 1080}}, {spare, spare}, 2);
    ASSERT_EQ(layout.windows.size(), 2u);
    EXPECT_EQ(layout.shown[0], cv::Size(2559, 480));
    EXPECT_EQ(layout.shown[1], cv::Size(853, 480));
}

TEST(Layout, NothingForAnEmptyArea)
{
    EXPECT_TRUE(WindowLayout::plan({0, 0, 0, 0}, {{300, 100}}, {plain}).windows.empty());
}

TEST(ScaledSize, KeepsExactFactorsAndAtLeastAPixel)
{
    EXPECT_EQ(scaled_size({5760, 1080}, 1.0 / 3), cv::Size(1920, 360));
    EXPECT_EQ(scaled_size({3, 1000}, 0.01), cv::Size(1, 10));
    EXPECT_EQ(scaled_size({640, 480}, 1), cv::Size(640, 480));
}

// What window managers and other clients leave on the root window, as read.
TEST(WorkArea, TakesWhatMakesSenseOfTheRootsProperties)
{
    const cv::Rect screen(0, 0, 1920, 1080);
    const std::vector<std::uint32_t> two{0, 30, 1920, 1050, 0, 0, 1800, 1080};
    struct Row {
        const char* what;
        std::vector<std::uint32_t> desktop, areas;
        std::optional<cv::Rect> area;  // none: the struts are walked instead
    } rows[] = {
        {"nothing published", {}, {}, std::nullopt},
        {"a desktop of 0xFFFFFFFF and no work area", {0xffffffff}, {}, std::nullopt},
        {"a desktop of 0xFFFFFFFF", {0xffffffff}, two, cv::Rect(0, 30, 1920, 1050)},
        {"the second desktop", {1}, two, cv::Rect(0, 0, 1800, 1080)},
        {"a desktop with no rectangle of its own", {5}, two, cv::Rect(0, 30, 1920, 1050)},
        {"no desktop number", {}, two, cv::Rect(0, 30, 1920, 1050)},
        {"three items", {0}, {0, 30, 1920}, std::nullopt},
        {"no width", {0}, {0, 30, 0, 1050}, std::nullopt},
        {"negative, as a 32-bit number", {0}, {0xffffff00, 30, 1920, 1050}, std::nullopt},
        {"larger than any screen", {0}, {0, 0, 0x80000000, 1080}, std::nullopt},
        {"partly off the screen", {0}, {1000, 500, 2000, 2000}, cv::Rect(1000, 500, 920, 580)},
        {"wholly off the screen", {0}, {3000, 0, 100, 100}, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(work_area(row.desktop, row.areas, screen), row.area) << row.what;
}

TEST(MonitorArea, IsThePointersMonitorInsideTheWorkArea)
{
    // 1280x1024 beside 2560x1440, a panel of 30 rows along the top of both
    const std::vector<cv::Rect> two{{0, 0, 1280, 1024}, {1280, 0, 2560, 1440}};
    const cv::Rect work(0, 30, 3840, 1410);
    struct Row {
        const char* what;
        std::vector<cv::Rect> monitors;
        cv::Point pointer;
        cv::Rect work, area;
    } rows[] = {
        {"the pointer on the second", two, {2000, 700}, work, {1280, 30, 2560, 1410}},
        {"the pointer on the first", two, {10, 10}, work, {0, 30, 1280, 994}},
        {"the pointer on neither", two, {-1, -1}, work, {0, 30, 1280, 994}},
        // below the shorter monitor: on no monitor at all
        {"the pointer between them", two, {100, 1200}, work, {0, 30, 1280, 994}},
        {"a work area on the first alone", two, {2000, 700}, {0, 30, 1280, 994},
         {1280, 0, 2560, 1440}},
        {"no monitor known", {}, {5, 5}, work, work},
    };
    for (const Row& row : rows)
        EXPECT_EQ(monitor_area(row.monitors, row.pointer, row.work), row.area) << row.what;
}

TEST(WithoutStruts, LeavesOutWhatPanelsKeep)
{
    const cv::Size screen(1366, 768);
    const cv::Rect whole(0, 0, 1366, 768);
    // i3's bar: 22 rows along the bottom, the whole width
    const std::vector<std::uint32_t> bar{0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 1365};
    struct Row {
        const char* what;
        cv::Rect area;
        std::vector<std::vector<std::uint32_t>> struts;
        cv::Rect left;
    } rows[] = {
        {"none", whole, {}, whole},
        {"a bar along the bottom", whole, {bar}, {0, 0, 1366, 746}},
        {"the plain property", whole, {{0, 0, 22, 0}}, {0, 22, 1366, 746}},
        {"a bar and a dock on the left", whole, {bar, {48, 0, 0, 0}}, {48, 0, 1318, 746}},
        // already left out of a work area: nothing more is cut
        {"a work area without the bar", {0, 0, 1366, 746}, {bar}, {0, 0, 1366, 746}},
        // along the bottom of the left half only; the area is the right half
        {"a bar on another monitor", {683, 0, 683, 768},
         {{0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 682}}, {683, 0, 683, 768}},
        {"a right strut", whole, {{0, 100, 0, 0}}, {0, 0, 1266, 768}},
        {"three items", whole, {{0, 0, 22}}, whole},
        {"out of range", whole, {{0, 0, 0, 0xffffffe9}}, whole},
        {"one that would leave nothing", whole, {{0, 0, 0, 768}}, whole},
    };
    for (const Row& row : rows)
        EXPECT_EQ(without_struts(row.area, screen, row.struts), row.left) << row.what;
}

} // namespace
