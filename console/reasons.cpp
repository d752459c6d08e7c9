// SPDX-License-Identifier: MIT
#include "reasons.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

int kept = -1;

} // namespace

void keep_standard_error()
{
    if (kept < 0)
        kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

void tell_reason(const char* program, const char* path, const std::string& reason)
{
    // After the message on standard output, where both go to one file or pipe.
    std::fflush(stdout);
    const std::string line = std::string(program) + ": " + path + ": " + reason + "\n";
    const int descriptor = kept >= 0 ? kept : STDERR_FILENO;
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t wrote = write(descriptor, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;  // nowhere to say it: the message on standard output stands alone
        done += static_cast<std::size_t>(wrote);
    }
}

std::string system_text(int error)
{
    return std::strerror(error);
}
