/*
 * Shows pictures in OpenCV windows and, on X11, places those windows inside the usable area.
 * place_windows opens them, polls until it has measured what each adds around its picture, and
 * moves them to where lay_out_windows puts them. When the layout's scale is below 1 it also gives
 * each window a display image through show_at. From then on FittedWindow shrinks pictures of
 * another size into that image before showing them; while the image is empty it passes pictures on
 * untouched.
 */
#include "screen_windows.hpp"

#include "console.hpp"
#include "picture_shrink.hpp"
#include "window_layout.hpp"

#include <opencv2/highgui.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#ifdef TRIMOSA_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>
#endif

void FittedWindow::show_at(const cv::Size& size)
{
    // The new image's pixels are not initialised, so every row must be scaled into it before
    // show_scaled.
    shown_ = size.empty() ? cv::Mat() : cv::Mat(size, CV_8UC3);
}

void FittedWindow::show(const cv::Mat& picture)
{
    if (shown_.empty() || picture.size() == shown_.size()) {
        cv::imshow(name_, picture);
        return;
    }
    shrink_picture(picture, shown_, sums_);
    cv::imshow(name_, shown_);
}

int FittedWindow::band_rows(const cv::Mat& picture) const
{
    return shown_.empty() ? 0 : box_factor(picture, shown_);
}

void FittedWindow::scale_rows(const cv::Mat& picture, int first, int count)
{
    const int factor = band_rows(picture);
    // A zero factor is caught first, since the remainders divide by it. Comparing count with
    // picture.rows - first avoids the sum first + count, which could overflow.
    if (!factor || first % factor || count % factor || first < 0 || count > picture.rows - first)
        return;
    // This is a view onto shown_'s own pixels, so the shrink writes straight into the display
    // image. With factor 3, first 6 and count 9 it covers display rows 2 to 4.
    cv::Mat shown = shown_.rowRange(first / factor, (first + count) / factor);
    shrink_picture(picture.rowRange(first, first + count), shown, sums_);
}

void FittedWindow::show_scaled()
{
    cv::imshow(name_, shown_);
}

#ifdef TRIMOSA_HAVE_X11

namespace {

// How long the windows may take to appear and be framed by a window manager.
constexpr auto settle_time = std::chrono::seconds(3);

// A property of 32-bit items, as Xlib hands them over (in longs).
std::vector<long> cardinals(Display* x, Window window, const char* name, Atom kind = XA_CARDINAL)
{
    std::vector<long> values;
    // True means the atom is looked up but not created; None then says that no client has used the
    // name, so no window can have the property.
    const Atom property = XInternAtom(x, name, True);
    if (property == None)
        return values;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, property, 0, 1024, False, kind, &type, &format, &count,
                           &after, &data) == Success && data) {
        if (format == 32) {
            const long* items = reinterpret_cast<const long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
    }
    return values;
}

bool named(Display* x, Window window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool same = false;
    if (XGetWindowProperty(x, window, XA_WM_NAME, 0, 256, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success && data) {
        // The stored name has no terminating zero to rely on, so length and bytes are both
        // compared.
        same = format == 8 && count == std::strlen(name) && std::memcmp(data, name, count) == 0;
        XFree(data);
    }
    return same;
}

// This process's top-level window of that name, framed by a window manager
// or not; None until it is on the screen.
Window find_window(Display* x, Window parent, const char* name, int depth)
{
    Window root = None, up = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, parent, &root, &up, &children, &count))
        return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; i++) {
        const std::vector<long> pid = cardinals(x, children[i], "_NET_WM_PID");
        XWindowAttributes attributes;
        // The process id tells this window from one of the same name opened by another run of the
        // program.
        if (!pid.empty() && pid[0] == getpid() && named(x, children[i], name)
            && XGetWindowAttributes(x, children[i], &attributes)
            && attributes.map_state == IsViewable)
            found = children[i];
        else if (depth > 1)
            found = find_window(x, children[i], name, depth - 1);
    }
    if (children)
        XFree(children);
    return found;
}

std::optional<cv::Rect> usable_area(Display* x)
{
    const Window root = DefaultRootWindow(x);
    const std::vector<long> desktop = cardinals(x, root, "_NET_CURRENT_DESKTOP");
    const std::vector<long> work = cardinals(x, root, "_NET_WORKAREA");
    // The work area property holds four numbers for each desktop: desktop 2 starts at item 8 and
    // needs 12 items. When the list is too short, the whole root window is used.
    const std::size_t at = desktop.empty() ? 0 : 4 * static_cast<std::size_t>(desktop[0]);
    if (work.size() >= at + 4 && work[at + 2] > 0 && work[at + 3] > 0)
        return cv::Rect(static_cast<int>(work[at]), static_cast<int>(work[at + 1]),
                        static_cast<int>(work[at + 2]), static_cast<int>(work[at + 3]));
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, root, &attributes) || attributes.width <= 0 || attributes.height <= 0)
        return std::nullopt;
    return cv::Rect(0, 0, attributes.width, attributes.height);
}

// What the window adds around its picture, once it is on the screen and,
// when framed is set, once the window manager has said how wide its frame is.
std::optional<WindowChrome> measure(Display* x, const char* name, bool framed)
{
    const Window window = find_window(x, DefaultRootWindow(x), name, 3);
    XWindowAttributes attributes;
    if (window == None || !XGetWindowAttributes(x, window, &attributes))
        return std::nullopt;
    // The items are the frame's left, right, top and bottom widths, in that order.
    std::vector<long> frame = cardinals(x, window, "_NET_FRAME_EXTENTS");
    if (frame.size() < 4) {
        if (framed)
            return std::nullopt;
        frame.assign(4, 0);
    }
    cv::Rect image;
    try {
        image = cv::getWindowImageRect(name);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    // An image taller than its window cannot give a usable height, so the caller measures again.
    if (image.height <= 0 || image.height > attributes.height)
        return std::nullopt;
    const int sides = static_cast<int>(frame[0] + frame[1]);
    WindowChrome chrome;
    // An empty window is as narrow as the library's windows get: its toolbar's width.
    chrome.min_width = attributes.width + sides;
    chrome.extra_width = sides;
    // A window 130 high with an image of 100, a top frame of 24 and a bottom one of 4 adds 30 + 28
    // = 58.
    chrome.extra_height = attributes.height - image.height + static_cast<int>(frame[2] + frame[3]);
    return chrome;
}

} // namespace

void place_windows(std::initializer_list<WindowPicture> windows)
{
    if (!windows_on_x11())
        return;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return;
    const std::optional<cv::Rect> area = usable_area(x);
    // A window manager that frames windows says how wide the frame is.
    const bool managed
        = !cardinals(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
    std::vector<cv::Size> pictures;
    std::vector<WindowChrome> chrome;
    if (area) {
        for (const WindowPicture& window : windows) {
            cv::namedWindow(window.window.name(), cv::WINDOW_AUTOSIZE);
            pictures.push_back(window.picture);
        }
        // A window manager that never says how wide its frames are is taken
        // to draw none, once the time is up.
        const auto deadline = std::chrono::steady_clock::now() + settle_time;
        for (bool framed = managed; chrome.size() < windows.size();) {
            // The library handles its window events here; without that the windows might not get
            // as far as being shown and measured.
            cv::pollKey();
            // Each round measures all windows afresh, so the results kept come from a single pass.
            chrome.clear();
            for (const WindowPicture& window : windows) {
                const std::optional<WindowChrome> measured = measure(x, window.window.name(), framed);
                if (!measured)
                    break;
                chrome.push_back(*measured);
            }
            if (chrome.size() == windows.size())
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (!framed)
                    break;
                // One more pass follows at once, now taking missing frame widths as zero; if that
                // fails too, the loop ends.
                framed = false;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    XCloseDisplay(x);
    // With too few measurements the windows stay where they were opened and show their pictures at
    // full size.
    if (chrome.size() < windows.size())
        return;
    const WindowLayout layout = lay_out_windows(*area, pictures, chrome);
    if (layout.windows.empty())
        return;
    std::size_t i = 0;
    for (const WindowPicture& window : windows) {
        // The layout's entries are read in the order in which the windows were given, the order in
        // which pictures and chrome were filled.
        cv::moveWindow(window.window.name(), layout.windows[i].x, layout.windows[i].y);
        if (layout.scale < 1)
            window.window.show_at(layout.shown[i]);
        i++;
    }
}

#else

// Without X11 support the windows are left to open at their first show.
void place_windows(std::initializer_list<WindowPicture>) {}

#endif
