// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// The one line on standard error that says why a program failed, beside its
// own message on standard output: "trimosa_view: PATH: reason". The libraries
// are kept off standard error (quiet_libraries), so the line goes to a
// duplicate of the descriptor as the program was started with.

// Keeps that duplicate, close-on-exec, so that no program that a library
// starts inherits it. Called by quiet_libraries() before standard error goes
// to /dev/null.
void keep_standard_error();

// Writes "program: path: reason" and a newline in one write, to the standard
// error kept, or to standard error while none is kept. Standard output has
// no buffer (say), so a message there comes before it where both go to one
// file or pipe.
void tell_reason(const char* program, const char* path, const std::string& reason);

// The system's text for an error number, such as "No such file or directory".
std::string system_text(int error);
