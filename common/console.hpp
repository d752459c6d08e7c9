#pragma once

// Console and window-system helpers shared by both programs.

#if defined(__GNUC__)
#define TRIMOSA_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define TRIMOSA_PRINTF_LIKE
#endif

// Writes one formatted message to standard output in one call; when standard
// output is a terminal the message is flushed at once, so that a progress line
// is seen as it changes.
void say(const char* format, ...) TRIMOSA_PRINTF_LIKE;

// Keeps the libraries' own log lines and warnings off the console: the image
// library's logger is silenced and standard error is sent to /dev/null. Call
// it once the usage line, the only text of ours on standard error, is past.
void quiet_libraries();

// Whether there is a window system to open windows on: a Wayland display, or
// an X display that answers.
bool display_available();

// Flushes standard output; false when any of it could not be written.
bool output_written();
