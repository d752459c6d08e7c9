// SPDX-License-Identifier: MIT
#include "display.hpp"

#include "reasons.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QtGlobal>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QApplication>

#ifdef TRIMOSA_HAVE_X11
#include "x11_connection.hpp"
#endif

namespace {

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

#ifndef __APPLE__

bool x_display_answers()
{
    if (variable("DISPLAY").empty())
        return false;
#ifdef TRIMOSA_HAVE_X11
    return X11Connection().get() != nullptr;
#else
    return true;
#endif
}

// Whether a Wayland compositor listens where WAYLAND_DISPLAY points: an
// absolute path, or a name in XDG_RUNTIME_DIR ("wayland-0" when unset).
bool wayland_display_answers()
{
    std::string socket_path = variable("WAYLAND_DISPLAY");
    if (socket_path.empty())
        socket_path = "wayland-0";
    if (socket_path[0] != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        socket_path = runtime + "/" + socket_path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path)
        return false;
    socket_path.copy(address.sun_path, socket_path.size());
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return false;
    const bool answered
        = connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(connection);
    return answered;
}

std::vector<std::string> split(const std::string& list, char separator)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = list.find(separator, at);
        if (end != at && at < list.size())
            parts.push_back(list.substr(at, end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// Whether the window module draws its windows through Qt.
bool windows_through_qt()
{
    return dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void*) {
                   const std::string name = info->dlpi_name ? info->dlpi_name : "";
                   const std::size_t slash = name.rfind('/');
                   return static_cast<int>(slash != std::string::npos
                                           && name.find("libQt5Gui.so", slash) != std::string::npos);
               },
               nullptr)
        != 0;
}

// Whether Qt has the platform plugin of that name where it looks for one:
// the folder that QT_QPA_PLATFORM_PLUGIN_PATH names, then "platforms" in each
// of its library paths, which Qt gives (QT_PLUGIN_PATH's folders and its own
// plugin folder), and the program's own folder, which it adds once the
// application is made. Without Qt's headers there is no asking it, and the
// plugin is taken to be there.
bool has_platform_plugin(const std::string& platform)
{
    std::vector<std::string> folders = split(variable("QT_QPA_PLATFORM_PLUGIN_PATH"), ':');
    for (const QString& folder : QCoreApplication::libraryPaths())
        folders.push_back(folder.toStdString() + "/platforms");
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        folders.push_back((program.parent_path() / "platforms").string());
    const std::string file = "libq" + (platform == "wayland" ? "wayland-generic" : platform) + ".so";
    for (const std::string& folder : folders) {
        if (access((folder + "/" + file).c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

// The platforms that Qt 5 tries, in its order: QT_QPA_PLATFORM when set,
// else Wayland first in a Wayland session, then X. Debian's Qt 5.15 takes
// GNOME's Wayland sessions as Wayland too, where Qt's own 5.15 went to X.
std::vector<std::string> qt_platforms()
{
    const std::string chosen = variable("QT_QPA_PLATFORM");
    if (!chosen.empty())
        return split(chosen, ';');
    if (variable("XDG_SESSION_TYPE") == "wayland")
        return {"wayland", "xcb"};
    return {"xcb"};
}

// Whether a device opens for reading and writing.
bool device_opens(const std::string& device)
{
    const int file = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0)
        return false;
    close(file);
    return true;
}

// Whether what the platform draws on is there: the X or Wayland display
// answers, the frame buffer or a graphics card opens. Platforms that draw
// into memory need nothing; any other is not counted on.
bool platform_answers(const std::string& platform, const std::vector<std::string>& options)
{
    if (platform == "xcb")
        return x_display_answers();
    if (platform.rfind("wayland", 0) == 0)
        return wayland_display_answers();
    if (platform == "linuxfb") {
        std::string device = "/dev/fb0";
        for (const std::string& option : options) {
            if (option.rfind("fb=", 0) == 0)
                device = option.substr(3);
        }
        return device_opens(device);
    }
    if (platform == "eglfs" || platform == "minimalegl") {
        for (int card = 0; card < 8; card++) {
            if (device_opens("/dev/dri/card" + std::to_string(card)))
                return true;
        }
        return false;
    }
    return platform == "offscreen" || platform == "minimal" || platform == "vnc";
}

#endif

} // namespace

// Qt ends the process when none of the platforms it tries can be opened, so
// the same choice is made here first, and each platform asked whether what it
// draws on is there.
#ifndef __APPLE__

namespace {

// The first of the platforms that the window module's toolkit would try whose
// display answers, as Qt's list gives it, with its options ("xcb" for X,
// "linuxfb:fb=/dev/fb1"), or none.
std::string answering_platform()
{
    if (!windows_through_qt()) {
        if (x_display_answers())
            return "xcb";
        return !variable("WAYLAND_DISPLAY").empty() && wayland_display_answers() ? "wayland" : "";
    }
    for (const std::string& entry : qt_platforms()) {
        std::vector<std::string> options = split(entry, ':');
        if (options.empty())
            continue;
        const std::string platform = options.front();
        options.erase(options.begin());
        if (has_platform_plugin(platform) && platform_answers(platform, options))
            return entry;
    }
    return "";
}

std::string platform_name(const std::string& entry)
{
    return entry.substr(0, entry.find(':'));
}

// The display as the reason line names it: "display :0", "display wayland-0".
std::string display_subject(const std::string& platform)
{
    if (platform == "xcb")
        return "display " + variable("DISPLAY");
    if (platform.rfind("wayland", 0) == 0) {
        const std::string socket = variable("WAYLAND_DISPLAY");
        return "display " + (socket.empty() ? std::string("wayland-0") : socket);
    }
    return "display " + platform;
}

// Set once the display is connected; cleared when the program is done with it.
std::string subject;
bool held = false;

// Qt's X11 plugin ends the process with exit(1) when its connection to the
// X server breaks, as Xlib's default handler does for a request that finds
// it gone: either comes from inside a key wait or a window's drawing, while
// the display is held.
void tell_display_lost()
{
    if (held)
        tell_reason(program_invocation_short_name, subject.c_str(),
                    "the connection to it was lost");
}

// Qt's messages are kept off the console, as the libraries' are. A fatal one
// (no platform that Qt can open, where it has none to fall back on) would
// abort the process and leave a core: it is told in one line and the process
// ends with status 1. Debian's Qt Wayland plugin ends the process itself with
// _exit(1) when its connection breaks, which no handler sees.
void qt_message(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg)
        return;
    tell_reason(program_invocation_short_name, subject.c_str(), message.toStdString());
    _exit(1);
}

// Qt's accessibility bridge asks for the session bus as the first window is
// shown. Where the user's session has none (no address set, no bus of the
// user's in XDG_RUNTIME_DIR), libdbus would start one of its own on the X
// display (autolaunch): dbus-launch and a dbus-daemon that outlive the
// program, a file under ~/.dbus, and seconds of waiting where HOME cannot be
// written. An address of a kind that libdbus does not know makes it give up
// at once instead.
void start_no_bus_of_our_own()
{
    if (!variable("DBUS_SESSION_BUS_ADDRESS").empty())
        return;
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    struct stat bus;
    if (!runtime.empty() && stat((runtime + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode))
        return;
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// Makes Qt's application, rather than OpenCV with its first window, so that
// the windows are given their place and size before they are shown, and so
// that it connects before anything that takes long. It is made on the
// platform chosen with one that draws into memory after it in Qt's list:
// where the display has gone since it was asked, Qt takes that one rather
// than ending the process, and the display counts as not there. Whether Qt
// connected to the platform chosen.
bool connect_qt(const std::string& entry)
{
    const std::string platform = platform_name(entry);
    subject = display_subject(platform);
    if (!QCoreApplication::instance()) {
        start_no_bus_of_our_own();
        qInstallMessageHandler(qt_message);
        // Qt keeps the arguments for the application's life.
        static std::string platforms = entry;
        if (platform != "offscreen" && has_platform_plugin("offscreen"))
            platforms += ";offscreen";
        static int argc = 3;
        static char platform_option[] = "-platform";
        static char* argv[] = {program_invocation_short_name, platform_option, platforms.data(),
                               nullptr};
        new QApplication(argc, argv);
        // As OpenCV sets it when it makes the application itself.
        std::setlocale(LC_NUMERIC, "C");
    }
    // Qt takes platform names in lower case.
    if (QGuiApplication::platformName() != QString::fromStdString(platform).toLower())
        return false;
    static const bool registered = std::atexit(tell_display_lost) == 0;
    held = registered;
    return true;
}

} // namespace

#endif

DisplayConnection::DisplayConnection()
{
#ifdef __APPLE__
    available_ = true;
#else
    const std::string entry = answering_platform();
    available_ = !entry.empty();
    if (available_ && windows_through_qt())
        available_ = connect_qt(entry);
#endif
}

DisplayConnection::~DisplayConnection()
{
#ifndef __APPLE__
    held = false;
#endif
}

WindowSystem open_window_system()
{
#ifndef __APPLE__
    if (windows_through_qt() && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("xcb"))
            return WindowSystem::x11;
        return platform.startsWith(QLatin1String("wayland")) ? WindowSystem::wayland
                                                             : WindowSystem::other;
    }
#endif
#ifdef __APPLE__
    return WindowSystem::other;
#else
    return platform_name(answering_platform()) == "xcb" ? WindowSystem::x11 : WindowSystem::other;
#endif
}
