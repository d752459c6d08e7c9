// SPDX-License-Identifier: MIT
// A deadline for every test of the executables that link this: a test that
// hangs fails within seconds, naming itself, where ctest would wait out the
// whole executable's timeout. TRIMOSA_TEST_TIME_SCALE stretches it, as it
// stretches the end-to-end tests' deadlines.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr double deadline_seconds = 30;

// What is said when it passes, made when the test starts: a signal handler
// may only write it.
char said[512];

void deadline_passed(int)
{
    if (write(STDERR_FILENO, said, std::strlen(said)) < 0)
        _exit(124);
    _exit(124);
}

unsigned deadline()
{
    const char* scale = std::getenv("TRIMOSA_TEST_TIME_SCALE");
    const double times = scale && std::atof(scale) > 0 ? std::atof(scale) : 1;
    return static_cast<unsigned>(std::ceil(deadline_seconds * times));
}

class Deadline : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        std::snprintf(said, sizeof said, "\nthe deadline of %s.%s (%u s) has passed\n",
                      test.test_suite_name(), test.name(), deadline());
        std::signal(SIGALRM, deadline_passed);
        alarm(deadline());
    }
    void OnTestEnd(const testing::TestInfo&) override { alarm(0); }
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Deadline);
    return true;
}();

} // namespace
