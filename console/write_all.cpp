// SPDX-License-Identifier: MIT
#include "write_all.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

// Advances past what each write() took until nothing is left; size 0 succeeds without a call.
bool write_all(int descriptor, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = write(descriptor, bytes, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{descriptor, POLLOUT, 0};
            // No time limit; an interrupted wait just retries the write.
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
            return false;
        }
        if (wrote <= 0) {
            // A zero return sets no errno, and write_output() would take a leftover 0 for no
            // failure.
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}
