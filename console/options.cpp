// SPDX-License-Identifier: MIT
#include "options.hpp"

#include "console.hpp"
#include "version.hpp"

#include <cstdio>
#include <cstring>

// Settles the argument count before looking at any text, then matches options exactly; say()
// returns nothing, so a failed write shows only through output_written() at the end.
int read_arguments(int argc, char** argv, const ProgramHelp& help, const char** path)
{
    const bool ended = argc >= 2 && std::strcmp(argv[1], "--") == 0;
    // A lone "--" makes ended true with argc 2, not 3: a usage error.
    if (argc != (ended ? 3 : 2)) {
        std::fprintf(stderr, "%s\n", help.usage);
        return 2;
    }
    const char* argument = argv[argc - 1];
    if (!ended && (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0))
        say("%s\n%s", help.usage, help.about);
    else if (!ended && std::strcmp(argument, "--version") == 0)
        say("%s %s\n", help.name, TRIMOSA_VERSION);
    else {
        *path = argument;
        return -1;
    }
    return output_written(help.name) ? 0 : 1;
}
