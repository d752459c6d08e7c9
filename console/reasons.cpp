// SPDX-License-Identifier: MIT
#include "reasons.hpp"
#include "write_all.hpp"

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
    const std::string line = std::string(program) + ": " + path + ": " + reason + "\n";
    // Where it cannot be said, the message on standard output stands alone.
    write_all(kept >= 0 ? kept : STDERR_FILENO, line.data(), line.size());
}

std::string system_text(int error)
{
    return std::strerror(error);
}
