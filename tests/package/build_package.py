# SPDX-License-Identifier: MIT
"""Builds the Debian source and binary packages as dpkg-buildpackage -us -uc
does in a clean clone, from a copy of the source tree in OUT/trimosa (every
file but .git and build folders, which hold a CMakeCache.txt), into OUT, with
what it says in OUT/dpkg-buildpackage.log. The tests are left out (nocheck):
ctest runs them in the build it is run from.

build_package.py SOURCE OUT [CXX [WERROR]]"""

import os
import shutil
import subprocess
import sys


def copy_source(source, copy):
    def ignored(folder, names):
        if "CMakeCache.txt" in names and folder != source:  # a build folder
            return names
        return [name for name in names if name in (".git", "__pycache__")]
    shutil.copytree(source, copy, symlinks=True, ignore=ignored)


def main(source, out, compiler=None, werror="OFF"):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    copy = os.path.join(out, "trimosa")
    copy_source(source, copy)
    env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=4")
    if compiler:
        env["CXX"] = compiler
    if werror.upper() in ("ON", "1", "TRUE", "YES"):
        env["DEB_CXXFLAGS_APPEND"] = "-Werror"
    log = os.path.join(out, "dpkg-buildpackage.log")
    with open(log, "w") as f:
        status = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-Pnocheck"], cwd=copy, env=env,
                                stdout=f, stderr=subprocess.STDOUT).returncode
    if status != 0:
        with open(log) as f:
            sys.exit(f"dpkg-buildpackage failed with status {status} ({log}):\n{f.read()}")


if __name__ == "__main__":
    main(*sys.argv[1:])
