// SPDX-License-Identifier: MIT
// The layout of windows on the screen itself: the usable area as the X
// server and Qt tell it, and the windows placed and held there.
#include "window_layout.hpp"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#ifdef TRIMOSA_HAVE_QT
#include "qt_widgets.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#endif

#ifdef TRIMOSA_HAVE_X11
#include "x11_connection.hpp"

#include <X11/Xatom.h>
#ifdef TRIMOSA_HAVE_XINERAMA
#include <X11/extensions/Xinerama.h>
#endif
#endif

void use_screen_pixels()
{
    // Qt's scaling (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS, or its own from
    // the screen's dots per inch) would lay the windows out in units larger
    // than the screen's pixels and enlarge each picture into blocks of them.
    // The windows hold nothing but pictures, which the programs themselves
    // show pixel for pixel or area-averaged to fit: Qt draws them in the
    // screen's own pixels.
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                             "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING",
                             "QT_DEVICE_PIXEL_RATIO", "QT_USE_PHYSICAL_DPI"})
        unsetenv(name);
#ifdef TRIMOSA_HAVE_QT
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
#endif
}

namespace {

#ifdef TRIMOSA_HAVE_QT

std::vector<cv::Rect> qt_monitors()
{
    std::vector<cv::Rect> monitors;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return monitors;
    std::vector<QScreen*> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        // The primary monitor first: the one taken where the pointer is on none.
        if (screen == QGuiApplication::primaryScreen())
            screens.insert(screens.begin(), screen);
        else
            screens.push_back(screen);
    }
    for (const QScreen* screen : screens) {
        const QRect area = screen->geometry();
        if (!area.isEmpty())
            monitors.emplace_back(area.x(), area.y(), area.width(), area.height());
    }
    return monitors;
}

#else

std::vector<cv::Rect> qt_monitors()
{
    return {};
}

#endif

#ifdef TRIMOSA_HAVE_X11

// A property of 32-bit items of the given type, empty when it is missing,
// of another type or of another format. Xlib hands each item over in a
// long, sign-extended from 32 bits.
std::vector<std::uint32_t> cardinals(Display* x, Window window, const char* name)
{
    std::vector<std::uint32_t> values;
    const Atom property = XInternAtom(x, name, True);
    if (property == None)
        return values;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, property, 0, 1024, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success && data) {
        if (type == XA_CARDINAL && format == 32) {
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; i++)
                values.push_back(static_cast<std::uint32_t>(items[i] & 0xffffffffL));
        }
        XFree(data);
    }
    return values;
}

// The monitors as Xinerama knows them: the heads of a server that has it
// but reports one monitor through RandR (Xephyr, older drivers).
std::vector<cv::Rect> xinerama_monitors(Display* x)
{
    std::vector<cv::Rect> monitors;
#ifdef TRIMOSA_HAVE_XINERAMA
    int event = 0, error = 0, count = 0;
    if (!XineramaQueryExtension(x, &event, &error) || !XineramaIsActive(x))
        return monitors;
    XineramaScreenInfo* heads = XineramaQueryScreens(x, &count);
    for (int i = 0; heads && i < count; i++) {
        if (heads[i].width > 0 && heads[i].height > 0)
            monitors.emplace_back(heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height);
    }
    if (heads)
        XFree(heads);
#else
    (void)x;
#endif
    return monitors;
}

// What the panels and docks on the screen keep for themselves: the struts
// of the windows on the screen, down to the depth where window managers put
// the windows they frame (i3 puts its bars in windows of its own).
void find_struts(Display* x, Window parent, int depth,
                 std::vector<std::vector<std::uint32_t>>& found)
{
    Window up = None, above = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, parent, &up, &above, &children, &count))
        return;
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes)
            || attributes.map_state != IsViewable)
            continue;
        std::vector<std::uint32_t> strut = cardinals(x, children[i], "_NET_WM_STRUT_PARTIAL");
        if (strut.empty())
            strut = cardinals(x, children[i], "_NET_WM_STRUT");
        if (!strut.empty())
            found.push_back(std::move(strut));
        else if (depth > 1)
            find_struts(x, children[i], depth - 1, found);
    }
    if (children)
        XFree(children);
}

std::optional<cv::Rect> usable_area()
{
    const X11Connection connection;
    Display* x = connection.get();
    if (!x)
        return std::nullopt;
    const Window root = DefaultRootWindow(x);
    const cv::Rect screen(0, 0, DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x)));
    const cv::Rect work = work_area(cardinals(x, root, "_NET_CURRENT_DESKTOP"),
                                    cardinals(x, root, "_NET_WORKAREA"), screen);
    // Whichever of RandR (as Qt reads it) and Xinerama tells more monitors apart.
    std::vector<cv::Rect> monitors = qt_monitors();
    std::vector<cv::Rect> heads = xinerama_monitors(x);
    if (heads.size() > monitors.size())
        monitors = heads;
    Window up = None, child = None;
    int root_x = -1, root_y = -1, window_x = 0, window_y = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(x, root, &up, &child, &root_x, &root_y, &window_x, &window_y, &buttons))
        root_x = root_y = -1;
    std::vector<std::vector<std::uint32_t>> kept;
    find_struts(x, root, 3, kept);
    if (screen.empty())
        return std::nullopt;
    return without_struts(monitor_area(monitors, {root_x, root_y}, work), screen.size(), kept);
}

#else

std::optional<cv::Rect> usable_area()
{
    return std::nullopt;
}

#endif

} // namespace

// Windows moved by something else are moved back for this many key waits
// (a second) after they are laid out: a compositor may move a window once it
// is shown (GNOME's, through Xwayland, with two monitors), and after that the
// windows are the user's to move.
constexpr int settle_waits = 25;

WindowLayout::Screen WindowLayout::learn_screen() const
{
    Screen screen;
    if (system_ == WindowSystem::x11) {
        screen.area = usable_area();
        screen.placed = true;
    }
#ifdef TRIMOSA_HAVE_QT
    if (system_ == WindowSystem::wayland) {
        // The output the first window is on; before it is shown, the one Qt
        // puts it on.
        const QWidget* widget = windows_.empty() ? nullptr : window_widget(windows_[0]->name());
        const QScreen* output = widget && widget->windowHandle() ? widget->windowHandle()->screen()
                                                                 : QGuiApplication::primaryScreen();
        if (output) {
            screen.pixel_ratio = std::max(1, static_cast<int>(std::lround(output->devicePixelRatio())));
            const QRect area = output->availableGeometry();
            if (!area.isEmpty())
                screen.area = cv::Rect(0, 0, area.width() * screen.pixel_ratio,
                                       area.height() * screen.pixel_ratio);
            screen.output = output;
        }
    }
#endif
    return screen;
}

void WindowLayout::fit(const std::vector<cv::Size>& pictures)
{
    if (pictures.size() != windows_.size())
        return;
    if (!started_) {
        started_ = true;
        system_ = open_window_system();
        screen_ = learn_screen();
        frames_.assign(windows_.size(), cv::Size());
    }
    pictures_ = pictures;
    place();
}

std::vector<cv::Size> WindowLayout::shown_sizes() const
{
    std::vector<cv::Size> sizes = pictures_;
    for (std::size_t i = 0; i < sizes.size() && i < windows_.size(); i++) {
        if (!windows_[i]->place().shown.empty())
            sizes[i] = windows_[i]->place().shown;
    }
    return sizes;
}

void WindowLayout::follow()
{
    if (!started_)
        return;
    bool again = false;
    if (system_ == WindowSystem::wayland) {
        const Screen now = learn_screen();
        if (now.output != screen_.output || now.area != screen_.area
            || now.pixel_ratio != screen_.pixel_ratio) {
            screen_ = now;
            again = true;
        }
    }
    if (!screen_.area)
        return;
    const std::vector<cv::Size> measured = measure();
    if (measured != frames_) {
        frames_ = measured;
        again = true;
    }
    if (again) {
        // Once the windows have been held at their places for a while, those
        // that have been moved since are where the user wants them.
        place(settling_ == 0);
        return;
    }
    if (settling_ > 0) {
        settling_--;
        for (const PictureWindow* window : windows_)
            window->hold_place();
    }
}

std::vector<cv::Size> WindowLayout::measure() const
{
    std::vector<cv::Size> measured = frames_;
    const int ratio = screen_.pixel_ratio;
    for (std::size_t i = 0; i < windows_.size(); i++) {
        const std::optional<cv::Size> frame = windows_[i]->frame();
        if (!frame)
            continue;
        // In the screen's pixels, with room for the columns and rows that
        // make a picture a whole number of Qt's units.
        measured[i] = {frame->width * ratio + ratio - 1, frame->height * ratio + ratio - 1};
    }
    return measured;
}

void WindowLayout::place(bool leave_moved)
{
    Plan layout;
    if (screen_.area)
        layout = plan(*screen_.area, pictures_, frames_);
    for (std::size_t i = 0; i < windows_.size(); i++) {
        PictureWindow::Place place;
        place.pixel_ratio = screen_.pixel_ratio;
        if (layout.windows.size() == windows_.size()) {
            place.shown = layout.shown[i];
            if (screen_.placed && !(leave_moved && windows_[i]->moved()))
                place.corner = layout.windows[i].tl();
        }
        windows_[i]->set_place(place);
    }
    settling_ = screen_.placed ? settle_waits : 0;
}
