# SPDX-License-Identifier: MIT
"""The project's scripts, run on small projects of their own in temporary
folders: the Debian packages they install, the build they share, and the
demo with a viewer that fails."""

import os
import shutil
import signal
import subprocess
import tempfile
import textwrap
import unittest

from deadlines import seconds, until
from programs import VIEW
from xserver import without_display

SCRIPTS = os.environ["TRIMOSA_SCRIPTS"]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(textwrap.dedent(text))
    os.chmod(path, mode)


def in_session(session):
    """The processes still running in the session of that number."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # After the name: state, parent, process group, session.
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry))
    return found


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trimosa-scripts-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)


class Packages(Folder):
    """ensure_packages() in scripts/lib.sh, among stand-ins for id, sudo and
    apt-get on a PATH of its own: it installs only what is missing, as root
    or through sudo, shows what apt-get says, and without either says what to
    run as root."""

    MISSING = "trimosa-no-such-package"
    INSTALLING = "installing the missing Debian packages{}: " + MISSING + "\n"
    SOME = "trimosa-some-tests-package"
    ABSENT = "trimosa-package-not-in-release"
    UPDATE = "apt-get -q update"
    INSTALL = "apt-get install -y -q " + MISSING

    # user id, sudo there, what apt-get's install ends with; the status, the
    # output, the error and the commands run, each as sudo or apt-get saw it
    # (apt-get with its DEBIAN_FRONTEND).
    cases = {
        "every package present, as a user": (1000, False, 0, ["dpkg", "bash"], 0, "", "", []),
        "missing, as a user without sudo": (
            1000, False, 0, ["bash", MISSING], 1, "",
            "missing Debian packages, and neither root nor sudo to install them; as root, run: "
            f"apt-get install {MISSING}\n", []),
        "missing, as root": (0, False, 0, ["bash", MISSING], 0,
                             INSTALLING.format("") + f"said: {UPDATE}\nsaid: {INSTALL}\n", "",
                             [f"- {UPDATE}", f"noninteractive {INSTALL}"]),
        "missing, as a user with sudo": (
            1000, True, 0, [MISSING], 0,
            INSTALLING.format(" with sudo") + f"said: {UPDATE}\nsaid: {INSTALL}\n", "",
            [f"sudo {UPDATE}", f"- {UPDATE}",
             f"sudo env DEBIAN_FRONTEND=noninteractive {INSTALL}", f"noninteractive {INSTALL}"]),
        # After "--", what only some tests need: one that the release's
        # lists lack is said and left out, the others are installed.
        "one that only some tests need, not in the release": (
            0, False, 0, [MISSING, "--", "bash", SOME, ABSENT], 0,
            f"installing the missing Debian packages: {MISSING} {SOME} {ABSENT}\n"
            f"said: {UPDATE}\nthis Debian release has no package {ABSENT}: the tests that need it"
            f" are skipped\nsaid: {INSTALL} {SOME}\n", "",
            [f"- {UPDATE}", f"noninteractive {INSTALL} {SOME}"]),
        "apt-get failing": (0, False, 100, [MISSING], 100,
                            INSTALLING.format("") + f"said: {UPDATE}\nsaid: {INSTALL}\n", "",
                            [f"- {UPDATE}", f"noninteractive {INSTALL}"]),
    }

    def stand_in(self, name, body):
        write(self.path(f"bin/{name}"), "#!/bin/sh\n" + body, 0o755)

    def test_installs_what_is_missing_or_says_how(self):
        calls = self.path("calls")
        for name, (uid, sudo, apt_status, packages, status, out, err, run) in self.cases.items():
            with self.subTest(name):
                shutil.rmtree(self.path("bin"), ignore_errors=True)
                open(calls, "w").close()
                os.makedirs(self.path("bin"))
                for tool in ("dpkg-query", "grep", "env", "sleep"):
                    os.symlink(shutil.which(tool), self.path(f"bin/{tool}"))
                self.stand_in("id", f"echo {uid}\n")
                # The release's lists: every package but one, which they only
                # name, with no version to install. apt-cache goes on writing
                # after the candidate, as apt-cache does.
                self.stand_in("apt-cache", f'[ "$2" = {self.ABSENT} ] && echo "  Candidate: (none)"'
                              ' || echo "  Candidate: 1.0-1"\nsleep 0.1\necho "  Version table:"\n')
                # apt-get's progress, and its status for an install.
                self.stand_in("apt-get", f'echo "${{DEBIAN_FRONTEND:--}} apt-get $*" >>"{calls}"\n'
                              'echo "said: apt-get $*"\n'
                              f'[ "$1" = install ] && exit {apt_status}\nexit 0\n')
                if sudo:
                    # sudo passes on none of the caller's variables.
                    self.stand_in("sudo", f'echo "sudo $*" >>"{calls}"\n'
                                  f'exec {shutil.which("env")} -i PATH="$PATH" "$@"\n')
                done = subprocess.run(
                    ["/bin/bash", "-c", f'set -euo pipefail; . "{SCRIPTS}/lib.sh"; ensure_packages "$@"', "bash",
                     *packages], env={"PATH": self.path("bin")}, capture_output=True, text=True,
                    timeout=seconds(60))
                with open(calls) as f:
                    self.assertEqual((done.returncode, done.stdout, done.stderr, f.read().splitlines()),
                                     (status, out, err, run))


class Build(Folder):
    """build() in scripts/lib.sh is quiet when the build succeeds, and shows
    what CMake and the compiler said when it fails."""

    cases = {
        "builds": ("add_executable(fine main.cpp)", "int main() {}\n", True, []),
        # pkg-config's answer goes to standard output, CMake's error to standard
        # error: each CMake words it its own way, but names the module that stopped.
        "a module missing": ("find_package(PkgConfig REQUIRED)\n"
                             "pkg_check_modules(MISSING REQUIRED trimosa-no-such-module)",
                             "", False, ["'trimosa-no-such-module'", "Configuring incomplete",
                                         "FindPkgConfig.cmake"]),
        "a source that does not compile": ("add_executable(broken main.cpp)",
                                           '#error "broken on purpose"\n', False,
                                           ["Building CXX object", "broken on purpose"]),
    }

    def test_shows_what_went_wrong(self):
        for name, (rules, source, succeeds, said) in self.cases.items():
            with self.subTest(name):
                write(self.path("CMakeLists.txt"),
                      "cmake_minimum_required(VERSION 3.16)\nproject(trial CXX)\n" + rules + "\n")
                write(self.path("main.cpp"), source)
                done = subprocess.run(["bash", "-c", f'. "{SCRIPTS}/lib.sh" && build out'],
                                      cwd=self.folder, capture_output=True, text=True,
                                      timeout=seconds(120))
                self.assertEqual(done.returncode == 0, succeeds, done.stderr)
                self.assertEqual(done.stdout, "")
                if succeeds:
                    self.assertEqual(done.stderr, "")
                for words in said:
                    self.assertIn(words, done.stderr)
                shutil.rmtree(self.path("out"))


class Demo(Folder):
    """scripts/demo without a display, on a tree whose build gives the real
    viewer and stand-ins that write a clip it cannot load: the demo says so
    and ends, rather than waiting for windows that never come."""

    def test_ends_when_the_viewer_shows_no_window(self):
        os.makedirs(self.path("scripts"))
        for name in ("demo", "lib.sh"):
            shutil.copy2(os.path.join(SCRIPTS, name), self.path("scripts"))
        write(self.path("CMakeLists.txt"), """\
            cmake_minimum_required(VERSION 3.16)
            project(stand_ins NONE)
            file(COPY ${CMAKE_SOURCE_DIR}/stand-ins/ DESTINATION ${CMAKE_BINARY_DIR})
            """)
        write(self.path("stand-ins/sample/make_sample"), "#!/bin/sh\necho 'no picture' > \"$1\"\n",
              0o755)
        write(self.path("stand-ins/clip/trimosa_clip"), "#!/bin/sh\necho 'no clip' > test.avi\n",
              0o755)
        write(self.path("stand-ins/view/trimosa_view"), f'#!/bin/sh\nexec "{VIEW}" "$@"\n', 0o755)
        # In a session of its own, to find what it leaves running.
        demo = subprocess.Popen([self.path("scripts/demo")], cwd=self.folder,
                                env=without_display(os.environ), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = demo.communicate(timeout=seconds(90))
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.communicate()
            self.fail("the demo went on waiting for the viewer's windows")
        finally:
            for pid in in_session(demo.pid):
                os.kill(pid, signal.SIGKILL)
        self.assertEqual(demo.returncode, 1)
        self.assertIn("[build/demo/test.avi] : Can't load .", out)
        self.assertEqual(err, "trimosa_view: build/demo/test.avi: not a clip that FFmpeg can read\n"
                              "trimosa_view did not show its windows\n")
        # The virtual X server is ended with it.
        until(lambda: not in_session(demo.pid), 10, lambda: "left running: " + " ".join(
            open(f"/proc/{pid}/cmdline").read() for pid in in_session(demo.pid)))


if __name__ == "__main__":
    unittest.main()
