// SPDX-License-Identifier: MIT
#pragma once

// The console: messages on standard output, and the libraries kept off it.

#if defined(__GNUC__)
#define TRIMOSA_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define TRIMOSA_PRINTF_LIKE
#endif

// Writes one formatted message to standard output as it is made, whole, with
// no buffer in between: a file, a pipe or a terminal has it at once, and a
// signal that ends the program leaves nothing unwritten. Once a write has
// failed, nothing more is written (see output_written).
void say(const char* format, ...) TRIMOSA_PRINTF_LIKE;

// The same for a line of progress, which is passed over, whole, when standard
// output cannot take it without waiting (a pipe that nobody reads, once it is
// full): no progress line ever holds the program, nor is written in part.
void say_progress(const char* format, ...) TRIMOSA_PRINTF_LIKE;

// Keeps the libraries' own log lines and warnings off the console: OpenCV's
// logger is silenced and standard error is sent to /dev/null, but
// for a duplicate kept for the program's own reasons (tell_reason). A
// standard descriptor that was closed is held by /dev/null, read only, so that
// no file the libraries open takes its place and writes to it fail. Call it
// once the usage line is past, and before anything else opens a file.
void quiet_libraries();

// Whether everything said so far has reached standard output. When a write
// has failed (standard output closed, a full disk, /dev/full, a pipe whose
// reader has gone, which raises no SIGPIPE here), the first
// call that finds it says why on standard error, "program: standard output:
// reason", and every call gives false.
bool output_written(const char* program);
