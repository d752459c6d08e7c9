// SPDX-License-Identifier: MIT
#pragma once

// The console: messages on standard output, and the libraries kept off it.

#if defined(__GNUC__)
#define TRIMOSA_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define TRIMOSA_PRINTF_LIKE
#endif

// Writes one formatted message to standard output in one call; when standard
// output is a terminal the message is flushed at once, so that a progress line
// is seen as it changes.
void say(const char* format, ...) TRIMOSA_PRINTF_LIKE;

// Keeps the libraries' own log lines and warnings off the console: OpenCV's
// logger is silenced and standard error is sent to /dev/null, but
// for a duplicate kept for the program's own reasons (tell_reason). A
// standard descriptor that was closed is held by /dev/null, read only, so that
// no file the libraries open takes its place and writes to it fail. Call it
// once the usage line is past, and before anything else opens a file.
void quiet_libraries();

// Flushes standard output; false when any of it could not be written.
bool output_written();
