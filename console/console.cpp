// SPDX-License-Identifier: MIT
#include "console.hpp"
#include "reasons.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

static const char null_device[] = "/dev/null";

void say(const char* format, ...)
{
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
    // A standard descriptor that the caller closed would go to the next file
    // that any library opens (the window system's connection, say), and our
    // messages or the libraries' warnings would be written into it. Each one
    // is held by /dev/null opened for reading, so that writes to it fail.
    for (int descriptor = 0; descriptor <= STDERR_FILENO; descriptor++) {
        if (fcntl(descriptor, F_GETFD) == -1 && open(null_device, O_RDONLY) != descriptor)
            break;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    keep_standard_error();  // for the program's own line that says why it failed
    const int null = open(null_device, O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

bool output_written()
{
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
