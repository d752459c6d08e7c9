// SPDX-License-Identifier: MIT
// Settings for the sanitizers, built into every program and test of a
// sanitized build. The programs send standard error to /dev/null, so reports
// go to files, and a process that a sanitizer stops ends with status 99, which
// no program of ours uses.
//
// Leaks are looked for in the tests, not in the two programs: at their exit
// the libraries behind the windows (fontconfig, D-Bus) still hold what they
// never free. The viewer's memory over time is watched by scripts/bench.
#ifndef TRIMOSA_DETECT_LEAKS
#define TRIMOSA_DETECT_LEAKS "1"
#endif

extern "C" {

const char* __asan_default_options()
{
    return "exitcode=99:log_path=" TRIMOSA_SANITIZER_LOGS ":detect_leaks=" TRIMOSA_DETECT_LEAKS;
}

const char* __ubsan_default_options()
{
    return "exitcode=99:log_path=" TRIMOSA_SANITIZER_LOGS ":print_stacktrace=1:halt_on_error=1";
}

const char* __lsan_default_options()
{
    return "exitcode=99:log_path=" TRIMOSA_SANITIZER_LOGS;
}

}
