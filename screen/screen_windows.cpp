// SPDX-License-Identifier: MIT
// The layout of windows on the screen itself: the usable area as the X
// server and Qt tell it, and the windows placed and held there.
#include "window_layout.hpp"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "qt_widgets.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#ifdef TRIMOSA_HAVE_X11
#include <xcb/xcb.h>

#include <cstring>
#include <memory>

#ifdef TRIMOSA_HAVE_XINERAMA
#include "x11_connection.hpp"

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
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
}

namespace {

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

#ifdef TRIMOSA_HAVE_X11

// A reply of xcb's, which the caller frees; null where the request failed.
template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
XcbReply<Reply> take(Reply* reply)
{
    return XcbReply<Reply>(reply, &std::free);
}

// A property's 32-bit items, empty when it is missing, of another type than
// CARDINAL or of another format.
std::vector<std::uint32_t> cardinals(const xcb_get_property_reply_t* reply)
{
    std::vector<std::uint32_t> values;
    if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32) {
        const auto* items
            = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(items, items + xcb_get_property_value_length(reply) / 4);
    }
    return values;
}

// Asks for a window's property of CARDINAL items, up to count of them.
xcb_get_property_cookie_t ask_cardinals(xcb_connection_t* x, xcb_window_t window, xcb_atom_t name,
                                        std::uint32_t count)
{
    return xcb_get_property(x, 0, window, name, XCB_ATOM_CARDINAL, 0, count);
}

// The monitors as Xinerama knows them: the heads of a server that has it
// but reports one monitor through RandR (Xephyr, older drivers).
std::vector<cv::Rect> xinerama_monitors()
{
    std::vector<cv::Rect> monitors;
#ifdef TRIMOSA_HAVE_XINERAMA
    const X11Connection connection;
    Display* x = connection.get();
    int event = 0, error = 0, count = 0;
    if (!x || !XineramaQueryExtension(x, &event, &error) || !XineramaIsActive(x))
        return monitors;
    XineramaScreenInfo* heads = XineramaQueryScreens(x, &count);
    for (int i = 0; heads && i < count; i++) {
        if (heads[i].width > 0 && heads[i].height > 0)
            monitors.emplace_back(heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height);
    }
    if (heads)
        XFree(heads);
#endif
    return monitors;
}

// What the panels and docks on the screen keep for themselves: the struts
// (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT) of the viewable windows among
// the root's children that top asked for, and their children, down to the
// depth where window managers put the windows they frame (i3 puts its bars
// in windows of its own). The requests for all the windows of one depth go
// together and their replies are then taken in: a round trip for each
// depth, however many windows there are.
std::vector<std::vector<std::uint32_t>> find_struts(xcb_connection_t* x,
                                                    xcb_query_tree_cookie_t top,
                                                    xcb_atom_t partial, xcb_atom_t plain)
{
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t partial, plain;
        std::optional<xcb_query_tree_cookie_t> children;
    };
    std::vector<std::vector<std::uint32_t>> found;
    std::vector<xcb_query_tree_cookie_t> trees{top};
    for (int depth = 3; depth > 0 && !trees.empty(); depth--) {
        std::vector<Asked> asked;
        for (const xcb_query_tree_cookie_t& tree : trees) {
            const auto reply = take(xcb_query_tree_reply(x, tree, nullptr));
            const xcb_window_t* children = reply ? xcb_query_tree_children(reply.get()) : nullptr;
            for (int i = 0; reply && i < xcb_query_tree_children_length(reply.get()); i++) {
                const xcb_window_t window = children[i];
                asked.push_back({xcb_get_window_attributes(x, window),
                                 ask_cardinals(x, window, partial, 12),
                                 ask_cardinals(x, window, plain, 4),
                                 depth > 1 ? std::optional(xcb_query_tree(x, window))
                                           : std::nullopt});
            }
        }
        trees.clear();
        for (const Asked& window : asked) {
            const auto attributes
                = take(xcb_get_window_attributes_reply(x, window.attributes, nullptr));
            const auto partial_strut = take(xcb_get_property_reply(x, window.partial, nullptr));
            const auto plain_strut = take(xcb_get_property_reply(x, window.plain, nullptr));
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::vector<std::uint32_t> strut = cardinals(partial_strut.get());
            if (strut.empty())
                strut = cardinals(plain_strut.get());
            if (viewable && !strut.empty())
                found.push_back(std::move(strut));
            else if (viewable && window.children)
                trees.push_back(*window.children);
            else if (window.children)
                xcb_discard_reply(x, window.children->sequence);
        }
    }
    return found;
}

// The usable area of the monitor that holds the point, or the pointer; the
// monitors, as they are told apart, go to monitors. Asked of the X server in
// a few round trips whatever the number of windows: the requests of each
// step go together, and the struts are walked only where the window manager
// publishes no work area.
std::optional<cv::Rect> usable_area(const std::optional<cv::Point>& at,
                                    std::vector<cv::Rect>& monitors)
{
    int screen_number = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screen_number), &xcb_disconnect);
    xcb_connection_t* x = connection.get();
    if (xcb_connection_has_error(x))
        return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screen_number && screens.rem > 0; i++)
        xcb_screen_next(&screens);
    if (screens.rem <= 0)
        return std::nullopt;
    const xcb_window_t root = screens.data->root;
    const cv::Rect screen(0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels);
    if (screen.empty())
        return std::nullopt;

    const char* const names[] = {"_NET_CURRENT_DESKTOP", "_NET_WORKAREA", "_NET_WM_STRUT_PARTIAL",
                                 "_NET_WM_STRUT"};
    std::vector<xcb_intern_atom_cookie_t> asked_atoms;
    for (const char* name : names)
        asked_atoms.push_back(
            xcb_intern_atom(x, 1, static_cast<std::uint16_t>(std::strlen(name)), name));
    std::vector<xcb_atom_t> atoms;
    for (const xcb_intern_atom_cookie_t& cookie : asked_atoms) {
        const auto reply = take(xcb_intern_atom_reply(x, cookie, nullptr));
        atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    const auto property = [&](xcb_atom_t name, std::uint32_t count) {
        return name == XCB_ATOM_NONE ? std::nullopt
                                     : std::optional(ask_cardinals(x, root, name, count));
    };
    const auto items = [&](const std::optional<xcb_get_property_cookie_t>& cookie) {
        return cookie ? cardinals(take(xcb_get_property_reply(x, *cookie, nullptr)).get())
                      : std::vector<std::uint32_t>();
    };
    const auto desktop_cookie = property(atoms[0], 1);
    const auto work_areas_cookie = property(atoms[1], 1024);
    const std::optional<xcb_query_pointer_cookie_t> pointer_cookie
        = at ? std::nullopt : std::optional(xcb_query_pointer(x, root));
    const xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(x, root);
    const std::vector<std::uint32_t> desktop = items(desktop_cookie);
    const std::vector<std::uint32_t> work_areas = items(work_areas_cookie);
    const auto pointer
        = take(pointer_cookie ? xcb_query_pointer_reply(x, *pointer_cookie, nullptr) : nullptr);
    const std::optional<cv::Rect> work = work_area(desktop, work_areas, screen);
    // No window has a strut where their names are not even known.
    std::vector<std::vector<std::uint32_t>> kept;
    if (work || (atoms[2] == XCB_ATOM_NONE && atoms[3] == XCB_ATOM_NONE))
        xcb_discard_reply(x, tree_cookie.sequence);
    else
        kept = find_struts(x, tree_cookie, atoms[2], atoms[3]);

    // Whichever of RandR (as Qt reads it) and Xinerama tells more monitors apart.
    monitors = qt_monitors();
    std::vector<cv::Rect> heads = xinerama_monitors();
    if (heads.size() > monitors.size())
        monitors = heads;
    const cv::Point point = at                             ? *at
        : pointer && pointer->same_screen ? cv::Point(pointer->root_x, pointer->root_y)
                                          : cv::Point(-1, -1);
    return without_struts(monitor_area(monitors, point, work.value_or(screen)), screen.size(),
                          kept);
}

#else

std::optional<cv::Rect> usable_area(const std::optional<cv::Point>&, std::vector<cv::Rect>&)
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

std::optional<cv::Point> WindowLayout::middle() const
{
    const QWidget* first = windows_.empty() ? nullptr : window_widget(windows_[0]->name());
    if (first && first->isVisible()) {
        const QPoint middle = first->frameGeometry().center();
        return cv::Point(middle.x(), middle.y());
    }
    return std::nullopt;
}

WindowLayout::Screen WindowLayout::learn_screen() const
{
    Screen screen;
    const QWidget* first = windows_.empty() ? nullptr : window_widget(windows_[0]->name());
    const QWindow* shown = first && first->isVisible() ? first->windowHandle() : nullptr;
    if (system_ == WindowSystem::x11) {
        // The monitor that holds the pointer, or once the first window is
        // shown, the one that holds its middle.
        screen.area = usable_area(middle(), screen.monitors);
        screen.placed = true;
    }
    if (system_ == WindowSystem::wayland) {
        // The output the first window is on, as Qt has it: the first that
        // its surface entered. Before it is shown, it is on none yet, and
        // the compositor puts it on one of its own choosing (the one with
        // the focus): Qt's first is taken, with room only for what fits on
        // every output, so that the windows open wholly on whichever, where
        // Qt then tells which it is. A window larger than the output it
        // opens on would also lie on the next one, where Qt may say it is.
        const QScreen* output = shown ? shown->screen() : QGuiApplication::primaryScreen();
        if (output) {
            screen.pixel_ratio = std::max(1, static_cast<int>(std::lround(output->devicePixelRatio())));
            QRect area = output->availableGeometry();
            for (const QScreen* other : shown ? QList<QScreen*>() : QGuiApplication::screens()) {
                const QSize size = other->availableGeometry().size();
                if (size.boundedTo(area.size()) != area.size()) {
                    area.setSize(size.boundedTo(area.size()));
                    screen.before_shown = true;
                }
            }
            if (!area.isEmpty())
                screen.area = cv::Rect(0, 0, area.width() * screen.pixel_ratio,
                                       area.height() * screen.pixel_ratio);
            screen.output = output;
        }
    }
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
    if (system_ == WindowSystem::x11 && screen_.area && screen_.monitors.size() > 1) {
        // Once the user has moved the first window to another monitor, the
        // windows are laid out for that one.
        const std::optional<cv::Point> at = middle();
        const auto holding = [&](const cv::Point& point) {
            return std::find_if(screen_.monitors.begin(), screen_.monitors.end(),
                                [&](const cv::Rect& monitor) { return monitor.contains(point); });
        };
        const cv::Point area_middle = (screen_.area->tl() + screen_.area->br()) / 2;
        if (at && holding(*at) != screen_.monitors.end() && holding(*at) != holding(area_middle)) {
            screen_ = learn_screen();
            again = true;
        }
    }
    if (system_ == WindowSystem::wayland) {
        const Screen now = learn_screen();
        // Qt has the windows on its first output until their surface has
        // entered another: that they are on its first is taken as told
        // once they have been shown for a while.
        const bool told = !screen_.before_shown || now.output != screen_.output
            || ++untold_ >= settle_waits;
        if (told && (now.output != screen_.output || now.area != screen_.area
                     || now.pixel_ratio != screen_.pixel_ratio)) {
            // Laid out for the output the windows have opened on, in place
            // of what fitted every output: they are opened anew at their
            // new size, as the compositor placed them for their first one;
            // once, as a window opened anew may be on more outputs than one.
            reopen_ = screen_.before_shown;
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
        // that have been moved since are where the user wants them; while
        // they are held, those that were left there already stay, as a
        // window manager frames one window a key wait after another.
        place(settling_ == 0 ? Moved::all : Moved::users);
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

void WindowLayout::place(Moved kept)
{
    Plan layout;
    if (screen_.area)
        layout = plan(*screen_.area, pictures_, frames_, screen_.pixel_ratio);
    for (std::size_t i = 0; i < windows_.size(); i++) {
        PictureWindow::Place place;
        place.pixel_ratio = screen_.pixel_ratio;
        place.reopen = reopen_;
        if (layout.windows.size() == windows_.size()) {
            place.shown = layout.shown[i];
            // A window that the program places and that has none of its
            // corners was left where the user put it.
            const bool users = screen_.placed && !windows_[i]->place().corner;
            const bool keep = windows_[i]->moved()
                && (kept == Moved::all || (kept == Moved::users && users));
            if (screen_.placed && !keep)
                place.corner = layout.windows[i].tl();
        }
        windows_[i]->set_place(place);
    }
    settling_ = screen_.placed ? settle_waits : 0;
    reopen_ = false;
}
