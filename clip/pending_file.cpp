#include "pending_file.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the signal handler needs, kept where it can reach it safely.
char pending_path[256];
volatile std::sig_atomic_t pending = 0;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction previous[std::size(ending_signals)];
struct sigaction previous_file_size;

extern "C" void remove_pending_file(int signal_number)
{
    if (pending)
        unlink(pending_path);
    // The handler has been reset to the default, which ends the process once
    // this returns and the signal is delivered again.
    raise(signal_number);
}

} // namespace

PendingFile::PendingFile(const std::string& target)
    : target_(target)
{
    const std::string name = "." + target + ".XXXXXX";
    if (name.size() >= sizeof pending_path || pending)
        return;
    struct sigaction removing {};
    removing.sa_handler = remove_pending_file;
    removing.sa_flags = SA_RESETHAND;
    sigemptyset(&removing.sa_mask);
    // A signal that the caller ignores (SIGHUP under nohup) stays ignored.
    for (std::size_t i = 0; i < std::size(ending_signals); i++) {
        sigaction(ending_signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &removing, nullptr);
    }
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignoring, &previous_file_size);

    std::memcpy(pending_path, name.c_str(), name.size() + 1);
    const int file = mkstemp(pending_path);
    if (file < 0)
        return;
    pending = 1;
    path_ = pending_path;
    // mkstemp makes the file private to its owner; the finished file gets the
    // permissions that any new file here would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(file, 0666 & ~mask);
    close(file);
}

PendingFile::~PendingFile()
{
    if (pending) {
        unlink(pending_path);
        pending = 0;
    }
    for (std::size_t i = 0; i < std::size(ending_signals); i++)
        sigaction(ending_signals[i], &previous[i], nullptr);
    sigaction(SIGXFSZ, &previous_file_size, nullptr);
}

bool PendingFile::commit()
{
    if (!pending)
        return false;
    const int file = open(pending_path, O_WRONLY | O_CLOEXEC);
    const bool synced = file >= 0 && fsync(file) == 0;
    if (file >= 0 && close(file) != 0)
        return false;
    if (!synced || std::rename(pending_path, target_.c_str()) != 0)
        return false;
    pending = 0;
    return true;
}
