// SPDX-License-Identifier: MIT
#pragma once

// The command line: one path, or one of the options that are not paths.

struct ProgramHelp {
    const char* name;   // as --version prints it
    const char* usage;  // the usage line, without its newline
    const char* about;  // what --help prints after the usage line
};

// Reads the command line, which is one of:
//   PATH          any one argument but the options below, even one that starts
//                 with a dash
//   -- PATH       "--" ends the options: PATH may be -h, --help or -odd.avi
//   -h, --help    prints the usage line and the help to standard output
//   --version     prints the name and the version to standard output
// Returns -1 with *path set for a path. For an option, returns its exit
// status: 0, or 1 when the output could not be written, which a line on
// standard error then says. For anything else,
// prints the usage line to standard error and returns 2.
int read_arguments(int argc, char** argv, const ProgramHelp& help, const char** path);
