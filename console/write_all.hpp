// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Writes all size bytes to the descriptor, however many writes it takes: a
// write cut short by a signal (EINTR) is made again, and one to a descriptor
// that does not wait (EAGAIN) waits until it can take more. False when a
// write fails, with errno saying why (EIO for a write that took nothing).
bool write_all(int descriptor, const void* data, std::size_t size);
