// SPDX-License-Identifier: MIT
#include "pending_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the signal handler needs to find the file it removes.
std::atomic<PendingFile*> live{nullptr};

// The signals whose default action ends the process and that a user or the
// system sends in the ordinary way; the faults a program causes itself are
// not among them.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,  SIGTERM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM};

constexpr const char name_suffix[] = "XXXXXX";

} // namespace

mode_t file_creation_mask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

PendingFile::PendingFile(const std::string& target, mode_t mask, Kind kind)
    : mask_(mask)
{
    static_assert(std::size(ending_signals) == watched);
    PendingFile* none = nullptr;
    if (!live.compare_exchange_strong(none, this)) {
        error_ = EBUSY;
        return;
    }
    active_ = true;
    static const bool at_exit = std::atexit(remove_at_exit) == 0;
    (void)at_exit;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base_.empty() || base_.size() + sizeof name_suffix + 1 > sizeof name_) {
        error_ = ENAMETOOLONG;
        return;
    }
    watch_signals();

    // Held open for the file's creation, its naming and the folder's flush. A
    // folder that can be written but not read still takes the file.
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    mode_t mode;
    if (folder_ < 0 || !replaceable(&mode)) {
        error_ = errno;
        return;
    }
    // Private while it is written; it takes its own permissions at the commit.
#ifdef O_TMPFILE
    // The file with no name is named at the commit through /proc/self/fd.
    // Where that is missing (no /proc mounted), only linkat's AT_EMPTY_PATH
    // would name it, which needs the right to find any file
    // (CAP_DAC_READ_SEARCH) on Linux before 6.10: every clip would fail once
    // fully written, so the hidden temporary name is taken from the start.
    if (kind == Kind::unnamed_first && descriptors_listed()) {
        file_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        unnamed_ = file_ >= 0;
    }
#else
    (void)kind;
#endif
    // A signal between the creation and the flag leaves the file behind, as a
    // SIGKILL would; one before it must not remove a file of that name that
    // another run made.
    for (int attempt = 0; file_ < 0 && attempt < 100; attempt++) {
        if (!unique_name(attempt))
            break;
        file_ = openat(folder_, name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file_ >= 0)
            named_.store(true, std::memory_order_release);
        else if (errno != EEXIST)
            break;
    }
    if (file_ < 0)
        error_ = errno;
}

PendingFile::~PendingFile()
{
    if (named_.load(std::memory_order_relaxed)) {
        unlinkat(folder_, name_, 0);
        named_.store(false, std::memory_order_release);
    }
    if (file_ >= 0)
        close(file_);
    if (active_) {
        restore_signals();
        live = nullptr;
    }
    // Only once no handler can reach it: a handler that ran after this would
    // remove its name through whatever folder takes the descriptor's number.
    if (folder_ >= 0)
        close(folder_);
}

bool PendingFile::commit()
{
    if (!created())
        return false;
    if (name_file())
        return true;
    error_ = errno;
    return false;
}

// The steps of the commit; errno tells why one failed.
bool PendingFile::name_file()
{
    mode_t mode;
    if (!replaceable(&mode) || fchmod(file_, mode) != 0 || fsync(file_) != 0)
        return false;
    bool named_as_target = false;
    if (unnamed_) {
        // Straight to the target's name where there is nothing to replace;
        // otherwise under a temporary one, renamed over the target.
        named_as_target = link_as(base_.c_str());
        if (!named_as_target) {
            if (errno != EEXIST)
                return false;
            for (int attempt = 0; !named_.load(std::memory_order_relaxed) && attempt < 100;
                 attempt++) {
                if (!unique_name(attempt))
                    return false;
                if (link_as(name_))
                    named_.store(true, std::memory_order_release);
                else if (errno != EEXIST)
                    return false;
            }
            if (!named_.load(std::memory_order_relaxed))
                return false;
        }
    }
    const int file = file_;
    file_ = -1;
    if (close(file) != 0) {
        // A clip that failed is not left in the target's place.
        const int error = errno;
        if (named_as_target)
            unlinkat(folder_, base_.c_str(), 0);
        errno = error;
        return false;
    }
    if (named_.load(std::memory_order_relaxed)) {
        if (renameat(folder_, name_, folder_, base_.c_str()) != 0)
            return false;
        named_.store(false, std::memory_order_release);
    }
    // A file system that cannot flush a folder has nothing to lose here.
    return fsync(folder_) == 0 || errno != EIO;
}

// Whether the target may be replaced, and the mode its replacement takes. A
// directory cannot be, so it is refused before anything is written.
bool PendingFile::replaceable(mode_t* mode) const
{
    struct stat old;
    const bool exists = fstatat(folder_, base_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && S_ISREG(old.st_mode)) {
        *mode = old.st_mode & 0777;
        return faccessat(folder_, base_.c_str(), W_OK, AT_EACCESS) == 0;
    }
    *mode = 0666 & ~mask_;
    return true;
}

// Whether this process's descriptors can be reached as /proc/self/fd/N.
bool PendingFile::descriptors_listed() const
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", folder_);
    struct stat link;
    return lstat(self, &link) == 0;
}

// Gives the unnamed file a name in the folder.
bool PendingFile::link_as(const char* name) const
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_);
    if (linkat(AT_FDCWD, self, folder_, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Should /proc have gone since, the call that needs the right to find any file.
    return errno == ENOENT && linkat(file_, "", folder_, name, AT_EMPTY_PATH) == 0;
}

// A hidden name beside the target: ".target.XXXXXX" with six letters or
// digits that differ from one attempt, and one process, to the next.
bool PendingFile::unique_name(int attempt)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^ now.tv_sec
        ^ (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ull);
    const int length = std::snprintf(name_, sizeof name_, ".%s.%s", base_.c_str(), name_suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name_) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int i = length - 6; i < length; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        name_[i] = letters[(seed >> 33) % (sizeof letters - 1)];
    }
    return true;
}

void PendingFile::remove_on_signal(int signal_number)
{
    PendingFile* file = live.load();
    if (file && file->named_.load(std::memory_order_acquire))
        unlinkat(file->folder_, file->name_, 0);
    // The handler has been reset to the default, which ends the process once
    // this returns and the signal is delivered again.
    raise(signal_number);
}

void PendingFile::remove_at_exit()
{
    PendingFile* file = live.load();
    if (file && file->named_.load(std::memory_order_acquire))
        unlinkat(file->folder_, file->name_, 0);
}

void PendingFile::watch_signals()
{
    struct sigaction removing {};
    removing.sa_handler = remove_on_signal;
    removing.sa_flags = SA_RESETHAND;
    sigemptyset(&removing.sa_mask);
    // Only where the signal would end the process: one that the caller
    // ignores (SIGHUP under nohup) stays ignored, one it handles stays handled.
    for (int i = 0; i < watched; i++) {
        if (sigaction(ending_signals[i], nullptr, &previous_[i]) == 0
            && previous_[i].sa_handler == SIG_DFL && !(previous_[i].sa_flags & SA_SIGINFO))
            replaced_[i] = sigaction(ending_signals[i], &removing, nullptr) == 0;
    }
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    replaced_file_size_ = sigaction(SIGXFSZ, &ignoring, &previous_file_size_) == 0;
}

void PendingFile::restore_signals()
{
    for (int i = 0; i < watched; i++)
        if (replaced_[i])
            sigaction(ending_signals[i], &previous_[i], nullptr);
    if (replaced_file_size_)
        sigaction(SIGXFSZ, &previous_file_size_, nullptr);
}
