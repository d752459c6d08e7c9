// SPDX-License-Identifier: MIT
// The file that becomes the writer's clip: in a folder of its own, written
// through both kinds of pending file, committed, abandoned, and ended by
// signals in a child process.
#include "pending_file.hpp"
#include "work_directory.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Faults that only the system can cause, made here: these stand in for the C
// library's calls of the same names, and do as the system does unless a test
// asks otherwise.
namespace faults {

// Another run makes the hidden name beside "test.avi" that this one is about
// to make, just before it does; the signal comes right after the failure.
bool name_taken_first = false;
constexpr char hidden_prefix[] = ".test.avi.";
constexpr char others_content[] = "another run's";

bool takes_first(const char* name)
{
    if (!name_taken_first || std::strncmp(name, hidden_prefix, sizeof hidden_prefix - 1) != 0)
        return false;
    name_taken_first = false;
    return true;
}

void take(int folder, const char* name)
{
    const int other = static_cast<int>(
        syscall(SYS_openat, folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (other >= 0) {
        if (write(other, others_content, sizeof others_content - 1) < 0)
            std::abort();
        syscall(SYS_close, other);
    }
}

// The descriptor whose close reports a write that failed, as NFS may.
int failing_close = -1;

int failed_then_signalled(long result)
{
    const int error = errno;
    raise(SIGTERM);
    errno = error;
    return static_cast<int>(result);
}

// What SIGXFSZ did when a folder's descriptor was last closed: a pending file
// has it ignored while its handlers are in place.
void (*file_size_action_at_folder_close)(int) = nullptr;

void note_a_folder_closed(int descriptor)
{
    struct stat about {};
    struct sigaction now {};
    if (fstat(descriptor, &about) == 0 && S_ISDIR(about.st_mode)
        && sigaction(SIGXFSZ, nullptr, &now) == 0)
        file_size_action_at_folder_close = now.sa_handler;
}

} // namespace faults

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if ((flags & O_EXCL) && faults::takes_first(name)) {
        faults::take(folder, name);
        return faults::failed_then_signalled(syscall(SYS_openat, folder, name, flags, mode));
    }
    return static_cast<int>(syscall(SYS_openat, folder, name, flags, mode));
}

extern "C" int linkat(int from_folder, const char* from, int folder, const char* name,
                      int flags) noexcept
{
    if (faults::takes_first(name)) {
        faults::take(folder, name);
        return faults::failed_then_signalled(
            syscall(SYS_linkat, from_folder, from, folder, name, flags));
    }
    return static_cast<int>(syscall(SYS_linkat, from_folder, from, folder, name, flags));
}

extern "C" int close(int descriptor)
{
    faults::note_a_folder_closed(descriptor);
    const long result = syscall(SYS_close, descriptor);
    if (result == 0 && descriptor == faults::failing_close) {
        faults::failing_close = -1;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(result);
}

namespace {

namespace fs = std::filesystem;
using Kind = PendingFile::Kind;

const char* name_of(Kind kind)
{
    return kind == Kind::named ? "named" : "unnamed";
}

constexpr mode_t mask = 027;

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool write_all(int descriptor, const std::string& text)
{
    return write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

mode_t permissions(const std::string& path)
{
    struct stat about {};
    lstat(path.c_str(), &about);
    return about.st_mode & 07777;
}

void (*disposition(int signal_number))(int)
{
    struct sigaction now {};
    sigaction(signal_number, nullptr, &now);
    return now.sa_handler;
}

class PendingFiles : public testing::TestWithParam<Kind> {
protected:
    WorkDirectory work;
    const std::string target = work / "test.avi";
};

TEST_P(PendingFiles, ReplacesTheTargetOnlyOnCommit)
{
    write_text(target, "old");
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(file.created());
        EXPECT_EQ(file.unnamed(), GetParam() == Kind::unnamed_first);
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
        EXPECT_EQ(read_text(target), "old");
        // Beside the target, nothing, or one hidden temporary file.
        EXPECT_EQ(work.listing().size(), file.unnamed() ? 1u : 2u);
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(read_text(target), "new");
    }
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
}

TEST_P(PendingFiles, LeavesNothingWithoutACommit)
{
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(file.created());
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
    }
    EXPECT_EQ(work.listing(), std::set<std::string>{});
    write_text(target, "old");
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
    }
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
    EXPECT_EQ(read_text(target), "old");
}

TEST_P(PendingFiles, LeavesNothingWhenTheCommitFails)
{
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(file.created());
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
        // A directory that takes the target's name while the file is written.
        fs::create_directory(target);
        write_text(work / "test.avi/kept", "kept");
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
    EXPECT_EQ(read_text(work / "test.avi/kept"), "kept");
}

TEST_P(PendingFiles, IsNotMadeInPlaceOfADirectory)
{
    fs::create_directory(target);
    write_text(work / "test.avi/kept", "kept");
    {
        PendingFile file(target, mask, GetParam());
        EXPECT_FALSE(file.created());
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
    EXPECT_EQ(read_text(work / "test.avi/kept"), "kept");
}

TEST_P(PendingFiles, LeavesNothingWhenTheCloseFails)
{
    // With an earlier target, and without one, which the file with no name
    // is linked to straight away.
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "an earlier target" : "no earlier target");
        if (earlier)
            write_text(target, "old");
        {
            PendingFile file(target, mask, GetParam());
            ASSERT_TRUE(file.created());
            ASSERT_TRUE(write_all(file.descriptor(), "new"));
            faults::failing_close = file.descriptor();
            EXPECT_FALSE(file.commit());
            EXPECT_EQ(faults::failing_close, -1);
        }
        EXPECT_EQ(work.listing(), earlier ? std::set<std::string>{"test.avi"}
                                          : std::set<std::string>{});
        if (earlier) {
            EXPECT_EQ(read_text(target), "old");
            fs::remove(target);
        }
    }
}

TEST_P(PendingFiles, IsNotMadeWhereTheFolderIsMissing)
{
    PendingFile file(work / "missing/test.avi", mask, GetParam());
    EXPECT_FALSE(file.created());
    EXPECT_FALSE(file.commit());
}

TEST_P(PendingFiles, TakesTheReplacedFilesPermissions)
{
    const struct {
        mode_t before;  // 0: no earlier file
        mode_t after;
    } cases[] = {
        {0, 0666 & ~mask},
        {0600, 0600},
        {0644, 0644},
        {0755, 0755},
        // bits beyond the permissions are not handed on
        {04755, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before);
        fs::remove(target);
        if (c.before) {
            write_text(target, "old");
            chmod(target.c_str(), c.before);
        }
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(file.created());
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(permissions(target), c.after);
    }
}

TEST_P(PendingFiles, ReplacesASymlinkAndLeavesHardLinksAlone)
{
    write_text(work / "elsewhere", "elsewhere");
    fs::create_symlink(work / "elsewhere", target);
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(work / "elsewhere"), "elsewhere");

    fs::create_hard_link(target, work / "other.avi");
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(write_all(file.descriptor(), "newer"));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(read_text(target), "newer");
    EXPECT_EQ(read_text(work / "other.avi"), "new");
}

TEST_P(PendingFiles, KeepsItsFolderOpenUntilItsHandlersAreGone)
{
    // A handler left in place after the folder's descriptor is closed would
    // remove its file through whatever folder takes that number next.
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        const auto outside = disposition(SIGXFSZ);
        faults::file_size_action_at_folder_close = nullptr;
        {
            PendingFile file(target, mask, GetParam());
            ASSERT_TRUE(file.created());
            EXPECT_NE(disposition(SIGXFSZ), outside);
            if (committed) {
                ASSERT_TRUE(file.commit());
            }
        }
        EXPECT_EQ(faults::file_size_action_at_folder_close, outside);
    }
}

// The signals that end the process by default and that others send; a
// SIGKILL is beyond any handler, so only the file with no name survives it.
const int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM, SIGTERM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM};

// A child process starts as one that a user's shell starts in the foreground:
// the signals that end it take their default action, none of them blocked,
// whatever the test's own caller ignores (a shell's background job ignores
// SIGINT and SIGQUIT), and no core is dumped.
void start_as_in_the_foreground()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int number : ending_signals) {
        std::signal(number, SIG_DFL);
        sigaddset(&ending, number);
    }
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// In a child process: a pending file written and then the signal, which
// should end it.
void write_and_raise(const std::string& target, Kind kind, int number)
{
    start_as_in_the_foreground();
    PendingFile file(target, mask, kind);
    if (file.created() && write_all(file.descriptor(), "new"))
        raise(number);
    std::exit(0);
}

TEST_P(PendingFiles, ASignalWhileWritingLeavesNothing)
{
    std::vector<int> signals(std::begin(ending_signals), std::end(ending_signals));
    if (GetParam() == Kind::unnamed_first)
        signals.push_back(SIGKILL);
    for (const int number : signals) {
        SCOPED_TRACE(strsignal(number));
        // A folder for each signal, so that what one leaves is not counted
        // against the next.
        const WorkDirectory own;
        const std::string own_target = own / "test.avi";
        write_text(own_target, "old");
        EXPECT_EXIT(write_and_raise(own_target, GetParam(), number),
                    testing::KilledBySignal(number), "");
        EXPECT_EQ(own.listing(), std::set<std::string>{"test.avi"});
        EXPECT_EQ(read_text(own_target), "old");
    }
}

// In a child process: the process ended by exit() while the file is written,
// as a library ends it (Qt's X11 plugin, whose connection broke).
void write_and_exit(const std::string& target, Kind kind)
{
    PendingFile file(target, mask, kind);
    if (file.created() && write_all(file.descriptor(), "new"))
        std::exit(1);
    std::exit(0);
}

TEST_P(PendingFiles, AnExitWhileWritingLeavesNothing)
{
    const WorkDirectory own;
    const std::string own_target = own / "test.avi";
    write_text(own_target, "old");
    EXPECT_EXIT(write_and_exit(own_target, GetParam()), testing::ExitedWithCode(1), "");
    EXPECT_EQ(own.listing(), std::set<std::string>{"test.avi"});
    EXPECT_EQ(read_text(own_target), "old");
}

// In a child process: another run takes the hidden name first, and a signal
// comes as this one finds that out.
void lose_the_name_and_raise(const std::string& target, Kind kind)
{
    start_as_in_the_foreground();
    faults::name_taken_first = true;
    PendingFile file(target, mask, kind);
    if (file.created() && write_all(file.descriptor(), "new"))
        file.commit();
    std::exit(0);
}

TEST_P(PendingFiles, ASignalLeavesANameThatAnotherRunTookFirst)
{
    // The unnamed file takes a hidden name at the commit, to replace the target.
    write_text(target, "old");
    EXPECT_EXIT(lose_the_name_and_raise(target, GetParam()), testing::KilledBySignal(SIGTERM),
                "");
    const std::set<std::string> names = work.listing();
    ASSERT_EQ(names.size(), 2u);
    const std::string others = *names.begin();
    EXPECT_EQ(others.rfind(faults::hidden_prefix, 0), 0u) << others;
    EXPECT_EQ(read_text(work / others.c_str()), faults::others_content);
    EXPECT_EQ(read_text(target), "old");
}

TEST_P(PendingFiles, SignalsTheCallerIgnoresOrHandlesStaySo)
{
    struct sigaction ignoring {}, handling {}, hangup {}, user {};
    ignoring.sa_handler = SIG_IGN;
    handling.sa_handler = [](int) {};
    sigaction(SIGHUP, &ignoring, &hangup);
    sigaction(SIGUSR1, &handling, &user);
    {
        PendingFile file(target, mask, GetParam());
        ASSERT_TRUE(file.created());
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        EXPECT_EQ(disposition(SIGUSR1), handling.sa_handler);
        EXPECT_NE(disposition(SIGTERM), SIG_DFL);
        EXPECT_EQ(disposition(SIGXFSZ), SIG_IGN);
        raise(SIGHUP);
        ASSERT_TRUE(write_all(file.descriptor(), "new"));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_EQ(disposition(SIGUSR1), handling.sa_handler);
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(disposition(SIGXFSZ), SIG_DFL);
    sigaction(SIGHUP, &hangup, nullptr);
    sigaction(SIGUSR1, &user, nullptr);
    EXPECT_EQ(read_text(target), "new");
}

TEST_P(PendingFiles, ASecondOneIsRefusedAndLeavesTheFirstAlone)
{
    PendingFile first(target, mask, GetParam());
    ASSERT_TRUE(first.created());
    {
        PendingFile second(work / "second.avi", mask, GetParam());
        EXPECT_FALSE(second.created());
        EXPECT_FALSE(second.commit());
    }
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    ASSERT_TRUE(write_all(first.descriptor(), "first"));
    ASSERT_TRUE(first.commit());
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
}

INSTANTIATE_TEST_SUITE_P(, PendingFiles, testing::Values(Kind::unnamed_first, Kind::named),
                         [](const auto& info) { return name_of(info.param); });

// In a child process, with /proc hidden from it by an empty file system in a
// mount namespace of its own: the exit status says what the file was.
enum { hidden_name = 0, no_name = 1, not_made = 2, no_namespace = 77 };

int write_without_proc(const std::string& target)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        return no_namespace;
    PendingFile file(target, mask);
    if (!file.created() || !write_all(file.descriptor(), "new") || !file.commit())
        return not_made;
    return file.unnamed() ? no_name : hidden_name;
}

TEST(PendingFileWithoutProc, HasAHiddenNameFromTheStart)
{
    // The file with no name is named through /proc/self/fd; without it, only
    // a caller with the right to find any file may name it (before Linux 6.10).
    WorkDirectory work;
    const std::string target = work / "test.avi";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(write_without_proc(target));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_namespace)
        GTEST_SKIP() << "no mount namespace to hide /proc in";
    EXPECT_EQ(WEXITSTATUS(status), hidden_name);
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(work.listing(), std::set<std::string>{"test.avi"});
}

TEST(FileCreationMask, IsReadAndLeftAsItWas)
{
    const mode_t before = umask(023);
    EXPECT_EQ(file_creation_mask(), 023u);
    EXPECT_EQ(umask(before), 023u);
}

} // namespace

// Outside the unnamed namespace, where GoogleTest finds it.
void PrintTo(PendingFile::Kind kind, std::ostream* out)
{
    *out << name_of(kind);
}
