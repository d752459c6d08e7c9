// SPDX-License-Identifier: MIT
#pragma once

// A folder of a test's own under the system's temporary folder, removed with
// everything in it when the test is done.

#include <filesystem>
#include <set>
#include <string>

#include <stdlib.h>

struct WorkDirectory {
    std::filesystem::path path;

    WorkDirectory()
    {
        std::string name = (std::filesystem::temp_directory_path() / "trimosa-test-XXXXXX").string();
        path = mkdtemp(name.data());
    }
    ~WorkDirectory() { std::filesystem::remove_all(path); }

    std::string operator/(const char* name) const { return (path / name).string(); }

    std::set<std::string> listing() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.insert(entry.path().filename().string());
        return names;
    }
};
