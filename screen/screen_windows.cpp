// SPDX-License-Identifier: MIT
#include "screen_windows.hpp"

#include "display.hpp"

#include <opencv2/highgui.hpp>

#include <cstdlib>

#ifdef TRIMOSA_HAVE_QT
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#endif

#ifdef TRIMOSA_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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

// OpenCV's Qt window of that name, once it is made.
QWidget* window_widget(const char* name)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isWindow() && widget->objectName() == QLatin1String(name))
            return widget;
    }
    return nullptr;
}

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

// Errors in a reply (a window or property gone, a request the server does
// not know) leave the values asked for empty: Xlib's own handler would end
// the process.
int ignore_error(Display*, XErrorEvent*)
{
    return 0;
}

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
    if (!windows_on_x11())
        return std::nullopt;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_error);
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
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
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

void WindowGroup::fit(const std::vector<cv::Size>& pictures)
{
    if (pictures.size() != windows_.size())
        return;
    if (!made_) {
        // Plain windows: no toolbar, no status bar and no shortcuts, each the
        // size of its picture.
        for (const FittedWindow* window : windows_)
            cv::namedWindow(window->name(),
                            cv::WINDOW_GUI_NORMAL | cv::WINDOW_AUTOSIZE | cv::WINDOW_KEEPRATIO);
        made_ = true;
        area_ = usable_area();
        chrome_.assign(windows_.size(), WindowChrome());
    }
    pictures_ = pictures;
    place();
}

void WindowGroup::follow()
{
    if (!area_)
        return;
    const std::vector<WindowChrome> measured = measure();
    if (measured == chrome_)
        return;
    chrome_ = measured;
    place();
}

std::vector<WindowChrome> WindowGroup::measure() const
{
    std::vector<WindowChrome> measured = chrome_;
#ifdef TRIMOSA_HAVE_QT
    for (std::size_t i = 0; i < windows_.size(); i++) {
        const QWidget* widget = window_widget(windows_[i]->name());
        if (!widget || !widget->isVisible())
            continue;
        // Qt knows the frame once the window manager has drawn it (from
        // _NET_FRAME_EXTENTS, or from the windows it put around ours); until
        // then, and with no window manager, the frame is none.
        const QRect outer = widget->frameGeometry(), inner = widget->geometry();
        WindowChrome& chrome = measured[i];
        chrome.frame_width = std::max(0, outer.width() - inner.width());
        chrome.frame_height = std::max(0, outer.height() - inner.height());
        // The window is fixed at the size it wants: its picture's, or Qt's
        // smallest window where the picture is smaller, which is learnt so.
        const cv::Size shown = windows_[i]->shown_size().empty() ? pictures_[i]
                                                                 : windows_[i]->shown_size();
        const QSize wanted = widget->minimumSize();
        if (wanted.width() > shown.width)
            chrome.smallest.width = wanted.width();
        if (wanted.height() > shown.height)
            chrome.smallest.height = wanted.height();
    }
#endif
    return measured;
}

void WindowGroup::place()
{
    if (!area_)
        return;
    const WindowLayout layout = lay_out_windows(*area_, pictures_, chrome_);
    if (layout.windows.size() != windows_.size())
        return;
    for (std::size_t i = 0; i < windows_.size(); i++) {
        // The window's corner, its frame's when it has one, goes there.
        cv::moveWindow(windows_[i]->name(), layout.windows[i].x, layout.windows[i].y);
        windows_[i]->set_shown_size(layout.scale < 1 ? layout.shown[i] : cv::Size());
    }
}
