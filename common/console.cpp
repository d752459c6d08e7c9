/*
 * Messages gather in stdio's buffer, which say empties at once on a terminal and output_written at
 * the end. The other functions quiet the libraries and probe the environment for a display.
 */
#include "console.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#define O_CLOEXEC 0
#define open _open
#define dup2 _dup2
#define close _close
#define isatty _isatty
static const char null_device[] = "NUL";
#else
#include <fcntl.h>
#include <unistd.h>
static const char null_device[] = "/dev/null";
#endif

#ifdef TRIMOSA_HAVE_X11
#include <X11/Xlib.h>
#endif

void say(const char* format, ...)
{
    // Asked once, at the first call; redirecting standard output later does not change it.
    static const bool terminal = isatty(STDOUT_FILENO);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    if (terminal)
        std::fflush(stdout);
}

void quiet_libraries()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const int null = open(null_device, O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        // Descriptor 2 itself now leads to the null device, so text written past stdio is dropped
        // too. If the open failed, standard error stays as it was.
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

namespace {

bool is_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

bool display_available()
{
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    if (is_set("WAYLAND_DISPLAY"))
        return true;
    if (!is_set("DISPLAY"))
        return false;
#ifdef TRIMOSA_HAVE_X11
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    XCloseDisplay(x);
#endif
    return true;
#endif
}

bool output_written()
{
    // ferror also remembers a failure from an earlier flush.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
