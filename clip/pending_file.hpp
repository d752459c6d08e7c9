#pragma once

#include <string>

// A file that replaces another only once it is complete. It is written under a
// hidden temporary name in the current directory and renamed over the target
// by commit(); until then the target is left as it was. The temporary file is
// removed when the object goes without a commit, and when SIGINT, SIGTERM,
// SIGHUP or SIGPIPE ends the process; those the caller ignores stay ignored.
// While it exists, writing past the file-size limit fails instead of ending the
// process. One at a time.
class PendingFile {
public:
    explicit PendingFile(const std::string& target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Whether the temporary file could be made.
    bool created() const { return !path_.empty(); }
    // The temporary file's name.
    const std::string& path() const { return path_; }
    // Flushes the temporary file to disk and renames it over the target.
    bool commit();

private:
    std::string target_;
    std::string path_;
};
