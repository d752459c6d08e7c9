// SPDX-License-Identifier: MIT
#include "console.hpp"
#include "reasons.hpp"
#include "write_all.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

const char null_device[] = "/dev/null";

// The error of the first write to standard output that failed, after which
// nothing more is written there; 0 while none has.
int output_error = 0;
bool output_failure_told = false;

std::string formatted(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// A pipe whose reader has gone raises SIGPIPE at the write, which would end
// the program without a word: the signal is held for the write and taken
// back if the write raised it, so that the write fails with EPIPE, which is
// then told. Sent from outside, it acts as ever.
void write_output(const std::string& text)
{
    if (output_error != 0)
        return;
    sigset_t pipe_signal, previous, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (!write_all(STDOUT_FILENO, text.data(), text.size())) {
        output_error = errno;
        if (output_error == EPIPE && !pending_before) {
            const timespec now{};
            while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Whether standard output takes a write now without waiting: a pipe or a
// socket that nobody reads is full, and a terminal may be stopped. A pipe
// that polls writable has room for PIPE_BUF bytes, which a write of no more
// takes whole. A descriptor that cannot be written polls ready, so that the
// write tells why.
bool output_ready()
{
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    int result;
    do
        result = poll(&ready, 1, 0);
    while (result < 0 && errno == EINTR);
    return result != 0;
}

} // namespace

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    write_output(text);
}

void say_progress(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    if (output_error == 0 && output_ready())
        write_output(text);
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

bool output_written(const char* program)
{
    if (output_error == 0)
        return true;
    if (!output_failure_told) {
        output_failure_told = true;
        tell_reason(program, "standard output", system_text(output_error));
    }
    return false;
}
