/*
 * Results serve as exit statuses: 2 for a usage error, 0 or 1 for an answered option; -1 tells the
 * caller to go on.
 */
#include "options.hpp"

#include "console.hpp"
#include "version.hpp"

#include <cstdio>
#include <cstring>

int usage_error(const ProgramHelp& help)
{
    std::fprintf(stderr, "%s\n", help.usage);
    return 2;
}

int answer_option(const char* argument, const ProgramHelp& help)
{
    if (std::strcmp(argument, "--help") == 0)
        std::printf("%s\n%s", help.usage, help.about);
    else if (std::strcmp(argument, "--version") == 0)
        std::printf("%s %s\n", help.name, TRIMOSA_VERSION);
    else
        return -1;
    return output_written() ? 0 : 1;
}
