#pragma once

// The two arguments that are not paths: --help and --version.

struct ProgramHelp {
    const char* name;   // as --version prints it
    const char* usage;  // the usage line, without its newline
    const char* about;  // what --help prints after the usage line
};

// Prints the usage line to standard error; returns the status of a usage error.
int usage_error(const ProgramHelp& help);

// When argument is --help or --version, prints the help or the name and
// version to standard output and returns the exit status: 0, or 1 when the
// output could not be written. Returns -1 for any other argument, a path.
int answer_option(const char* argument, const ProgramHelp& help);
