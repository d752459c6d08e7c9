// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <csignal>
#include <string>

#include <sys/types.h>

// The file-creation mask, read without leaving it changed. Call it at start,
// before the libraries start threads of their own: it is set to 0 for a moment.
mode_t file_creation_mask();

// A file that replaces another only once it is complete. It is written in the
// target's folder as a file with no name (O_TMPFILE), which nothing outlives,
// or, where the file system refuses that, under a hidden temporary name that
// is removed when the object goes without a commit and when one of the
// ordinary terminating signals ends the process. commit() names it: the
// target is replaced by a rename, so a symlink named like the target is
// replaced rather than written through, and other hard links to the target
// keep the old file.
//
// The new file takes the permission bits of the file it replaces, or those
// that the mask gives a new file. A target that the user could not write
// (one without write permission for them), or a directory, is refused:
// created() is false.
//
// While it exists, writing past the file-size limit fails instead of ending
// the process, and signals that the caller ignores stay ignored. A process
// ended by exit() from inside a library, where no destructor runs (Qt's X11
// plugin when its connection breaks), removes the temporary name as well. One at a
// time: a second made while one exists is refused and leaves the first alone.
class PendingFile {
public:
    enum class Kind {
        unnamed_first,  // no name until the commit, where the file system allows it
        named,          // a hidden temporary name from the start
    };

    PendingFile(const std::string& target, mode_t mask, Kind kind = Kind::unnamed_first);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Whether the file could be made, open for writing at descriptor().
    bool created() const { return file_ >= 0; }
    // Why the file could not be made, or the commit failed: the system's
    // error number, EISDIR for a target that is a directory; 0 while neither
    // has failed.
    int error() const { return error_; }
    int descriptor() const { return file_; }
    // Whether it has no name until the commit.
    bool unnamed() const { return unnamed_; }
    // Flushes the file to disk, names it, renames it over the target and
    // flushes the folder; the descriptor is closed. False when any of it fails,
    // which leaves the target as it was, but for the folder's flush: that comes
    // after the rename, so the new file is then in the target's place already.
    bool commit();

private:
    static void remove_on_signal(int signal_number);
    static void remove_at_exit();
    bool name_file();
    bool replaceable(mode_t* mode) const;
    bool descriptors_listed() const;
    bool link_as(const char* name) const;
    bool unique_name(int attempt);
    void watch_signals();
    void restore_signals();

    std::string base_;  // the target's name in its folder
    mode_t mask_;
    int folder_ = -1;
    int file_ = -1;
    int error_ = 0;
    bool unnamed_ = false;
    bool active_ = false;  // the one instance that may exist
    // The temporary name, and whether it is this instance's on disk. The signal
    // handler, which may run on any thread, reads them: named_ is set only once
    // the file is made or linked under the name, with name_ and folder_ written
    // before it, so a name that another run took first is never removed.
    char name_[64] = {};
    std::atomic<bool> named_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
    // The dispositions that this instance replaced, to put back.
    static constexpr int watched = 11;
    struct sigaction previous_[watched] = {};
    bool replaced_[watched] = {};
    struct sigaction previous_file_size_ = {};
    bool replaced_file_size_ = false;
};
