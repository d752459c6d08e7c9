// SPDX-License-Identifier: MIT
#include "picture_window.hpp"

#include <opencv2/highgui.hpp>

#include <algorithm>

#include "qt_widgets.hpp"

#include <QApplication>
#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QWidget>
#include <QWindow>

#ifdef TRIMOSA_HAVE_X11
#include "x11_connection.hpp"
#endif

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

namespace {

// Plain windows: no toolbar, no status bar and no shortcuts.
constexpr int window_flags = cv::WINDOW_GUI_NORMAL | cv::WINDOW_AUTOSIZE | cv::WINDOW_KEEPRATIO;

// A length rounded up to a whole number of units of ratio pixels.
int whole_units(int length, int ratio)
{
    return (length + ratio - 1) / ratio * ratio;
}

// The window's frame, whatever it turns out to be, with its corner there.
// The widget is moved, so that Qt, showing it, has no other place to give
// its window; then its QWindow's frame is, which asks the window manager (on
// X11, by the window's gravity) to put the frame's corner where it was
// told, and tells it that the place is the program's own even at 0, 0,
// which QWidget::move leaves unsaid. A window manager that takes that place
// for the window's own corner (i3) is asked for the corner shifted by its
// frame's left and top (PictureWindow::hold_place).
void move_frame(QWidget* widget, const cv::Point& corner)
{
    widget->move(corner.x, corner.y);
    if (QWindow* window = widget->windowHandle())
        window->setFramePosition(QPoint(corner.x, corner.y));
}

// The window at its place and at the size of its display image, in Qt's
// units. OpenCV's windows size themselves to their picture through their
// layout, in Qt's units, which on a Wayland output of scale 2 are 2 by 2
// pixels: the layout is left to place the picture only.
void place_widget(QWidget* widget, const PictureWindow::Place& place, const cv::Size& display,
                  const cv::Point& shift = {})
{
    if (QLayout* layout = widget->layout())
        layout->setSizeConstraint(QLayout::SetNoConstraint);
    widget->setFixedSize(display.width / place.pixel_ratio, display.height / place.pixel_ratio);
    if (place.corner)
        move_frame(widget, *place.corner + shift);
}

#ifdef TRIMOSA_HAVE_X11

// Where a window is on the screen, as the X server has it at this moment:
// the top left corner of the window itself and that of what the user sees
// of it, the window's ancestor just below the root window, border included
// (a window manager's frame, whether it says so or not; the window itself
// when it has none).
struct Framing {
    cv::Point window, frame;
};

std::optional<Framing> framing(WId id)
{
    // Errors in a reply (the window gone meanwhile) leave the places unknown.
    const X11Connection connection;
    Display* x = connection.get();
    if (!x)
        return std::nullopt;
    const Window window = static_cast<Window>(id);
    Window outer = window, root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    bool known = true;
    while ((known = XQueryTree(x, outer, &root, &parent, &children, &count))) {
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            break;
        outer = parent;
    }
    std::optional<Framing> found;
    XWindowAttributes frame;
    int x_on_root = 0, y_on_root = 0;
    Window child = None;
    if (known && XGetWindowAttributes(x, outer, &frame)
        && XTranslateCoordinates(x, window, root, 0, 0, &x_on_root, &y_on_root, &child))
        found = Framing{{x_on_root, y_on_root}, {frame.x, frame.y}};
    return found;
}

#endif

// Qt's Wayland plugin (5.15) keeps the buffers it has drawn a window into
// and takes one again for any drawing of the same size in pixels, at the
// scale it was made for: a window moved from an output of scale 1 to one of
// scale 2 and laid out again at the same size in pixels (its units halved)
// was drawn into a buffer of scale 1, its picture at half size in the top
// left quarter over what the buffer held before. The buffer that the window
// is drawn into is given the window's own scale again, and the window is
// drawn anew.
void mend_pixel_ratio(QWidget* widget)
{
    const QWindow* window = widget->windowHandle();
    QBackingStore* store = widget->backingStore();
    QPaintDevice* device = store ? store->paintDevice() : nullptr;
    if (!window || !device || device->devType() != QInternal::Image)
        return;
    QImage* image = static_cast<QImage*>(device);
    if (image->devicePixelRatio() != window->devicePixelRatio()) {
        image->setDevicePixelRatio(window->devicePixelRatio());
        widget->update();
    }
}

// OpenCV shows each window as it makes it, before it is given a picture.
// Qt sends the show event before the window system is asked to show the
// window: the window is given its first picture, then its size and its
// place there, so that it is first shown with them (the picture before the
// size, see PictureWindow::apply_place).
class FirstShow : public QObject {
public:
    FirstShow(const char* name, const PictureWindow::Place& place, const cv::Mat& picture)
        : name_(name), place_(place), picture_(picture)
    {
    }

    bool done() const { return done_; }

    bool eventFilter(QObject* target, QEvent* event) override
    {
        if (!done_ && event->type() == QEvent::Show && target->isWidgetType()
            && target->objectName() == QLatin1String(name_)) {
            QWidget* widget = static_cast<QWidget*>(target);
            if (widget->isWindow()) {
                done_ = true;
                cv::imshow(name_, picture_);
                place_widget(widget, place_, picture_.size());
            }
        }
        return false;
    }

private:
    const char* name_;
    const PictureWindow::Place& place_;
    const cv::Mat& picture_;
    bool done_ = false;
};

} // namespace

void PictureWindow::set_place(const Place& place)
{
    place_ = place;
    place_.pixel_ratio = std::max(1, place_.pixel_ratio);
    if (made_)
        apply_place();
}

cv::Size PictureWindow::display_size(const cv::Size& shown) const
{
    return {whole_units(shown.width, place_.pixel_ratio), whole_units(shown.height, place_.pixel_ratio)};
}

const cv::Mat& PictureWindow::display(const cv::Mat& picture)
{
    const cv::Size display = display_size(picture.size());
    if (display == picture.size() || picture.empty())
        return picture;
    if (display_.size() != display || display_.type() != picture.type())
        display_ = cv::Mat(display, picture.type(), cv::Scalar::all(0));
    picture.copyTo(display_(cv::Rect(cv::Point(), picture.size())));
    return display_;
}

bool PictureWindow::needs_picture() const
{
    return made_ && display_size(place_.shown.empty() ? last_picture_ : place_.shown) != last_display_;
}

void PictureWindow::show(const cv::Mat& picture)
{
    const cv::Mat& shown = display(picture);
    const bool resized = shown.size() != last_display_;
    last_display_ = shown.size();
    last_picture_ = picture.size();
    if (!made_) {
        make(shown);
    } else {
        if (QWidget* widget = window_widget(name_))
            mend_pixel_ratio(widget);
        cv::imshow(name_, shown);
        if (resized) {
            apply_place();
            if (place_.reopen)
                reopen();
        }
        place_.reopen = false;  // a window that keeps its size stays where it is
    }
}

void PictureWindow::make(const cv::Mat& first)
{
    made_ = true;
    if (QCoreApplication* application = QCoreApplication::instance()) {
        FirstShow hook(name_, place_, first);
        application->installEventFilter(&hook);
        cv::namedWindow(name_, window_flags);
        application->removeEventFilter(&hook);
        if (hook.done())
            return;
    }
    cv::namedWindow(name_, window_flags);
    cv::imshow(name_, first);
    apply_place();
}

// OpenCV's view, resized, squeezes itself to the shape of the picture it
// holds, and stays so once given a picture of another shape if the window
// is already at its size: resized to a pixel from a composite of 320x120,
// it was squeezed to a height of 0, drew nothing, and the window showed
// Qt's grey. So the window is only ever resized to the size of the picture
// it holds, once it holds it.
void PictureWindow::apply_place() const
{
    QWidget* widget = window_widget(name_);
    if (widget && !last_display_.empty())
        place_widget(widget, place_, last_display_, corner_shift_);
}

void PictureWindow::reopen() const
{
    // Hidden and shown again at once, with no event taken in between: the
    // window system puts the window anew, at the size it has now.
    if (QWidget* widget = window_widget(name_); widget && widget->isVisible()) {
        widget->hide();
        widget->show();
    }
}

std::optional<cv::Size> PictureWindow::frame() const
{
    if (const QWidget* widget = made_ ? window_widget(name_) : nullptr; widget && widget->isVisible()) {
        // Qt knows the frame once the window manager has drawn it (from
        // _NET_FRAME_EXTENTS, or from the windows it put around ours), or
        // once it has drawn its own on Wayland; until then, and with no
        // window manager, the frame is none.
        const QRect outer = widget->frameGeometry(), inner = widget->geometry();
        return cv::Size(std::max(0, outer.width() - inner.width()),
                        std::max(0, outer.height() - inner.height()));
    }
    return std::nullopt;
}

bool PictureWindow::moved() const
{
    const QWidget* widget = made_ ? window_widget(name_) : nullptr;
    return widget && widget->isVisible()
           && (!place_.corner || widget->pos() != QPoint(place_.corner->x, place_.corner->y));
}

bool PictureWindow::hold_place() const
{
    if (place_.corner && moved()) {
        QWidget* widget = window_widget(name_);
#ifdef TRIMOSA_HAVE_X11
        // Qt knows where the window is from what the window manager last
        // told it; the X server tells where it is now. A window manager
        // that has put the window itself where its frame was asked for, its
        // frame above and to the left of it, takes the place asked for as
        // the window's own, whatever the window's gravity says (i3, which
        // also publishes no frame extents): it is asked for the corner
        // shifted by its frame from then on. One that puts the frame there
        // is asked for the corner itself.
        if (const std::optional<Framing> now = framing(widget->winId())) {
            if (now->frame == *place_.corner)
                return false;
            const cv::Point asked = *place_.corner + corner_shift_;
            if (now->window == asked && now->frame != asked)
                corner_shift_ = now->window - now->frame;
            else if (now->frame == asked)
                corner_shift_ = {};
        }
#endif
        move_frame(widget, *place_.corner + corner_shift_);
        return true;
    }
    return false;
}
