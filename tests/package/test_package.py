# SPDX-License-Identifier: MIT
"""The programs as users get them: installed with cmake --install, and the
Debian packages that dpkg-buildpackage makes, unpacked here and never
installed, run by debian/tests as autopkgtest runs them, and checked by
lintian."""

import filecmp
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import fixtures
import programs
from deadlines import seconds
from pictures import find_picture_near, screenshot
from programs import ServerTestCase, run
from viewer import ViewerRun
from xserver import without_display

VERSION = os.environ["TRIMOSA_VERSION"]
DEB = os.environ["TRIMOSA_DEB"]
MAN = os.environ["TRIMOSA_MAN"]
SOURCE = os.environ["TRIMOSA_SOURCE"]

PROGRAMS = ("trimosa_clip", "trimosa_view")
# The installed tree, and the package's tree under /usr, where Debian's tools
# compress the pages and the changelog and the licence is the copyright file.
INSTALLED = sorted([f"bin/{name}" for name in PROGRAMS] + [f"share/man/man1/{name}.1" for name in PROGRAMS]
                   + ["share/doc/trimosa/LICENSE", "share/doc/trimosa/changelog"])
PACKAGED = sorted([f"bin/{name}" for name in PROGRAMS] + [f"share/man/man1/{name}.1.gz" for name in PROGRAMS]
                  + ["share/doc/trimosa/changelog.gz", "share/doc/trimosa/copyright"])
PROGRESS = "".join(f"\r{i:05d}" for i in range(150))


def files_under(root):
    """The files in a tree, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def command(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True,
                          timeout=300).stdout


class Configure(unittest.TestCase):
    """A library missing stops the configure with the package to install."""

    def test_without_qt_names_the_package(self):
        with tempfile.TemporaryDirectory(prefix="trimosa-configure-") as build:
            done = subprocess.run([os.environ["TRIMOSA_CMAKE"], "-S", SOURCE, "-B", build,
                                   "-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_Qt5=ON"],
                                  capture_output=True, text=True, timeout=300)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("Qt 5 Widgets was not found (Debian: qtbase5-dev)",
                      " ".join(done.stderr.split()))


class Installed(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="trimosa-installed-")

    def tearDown(self):
        shutil.rmtree(self.prefix)

    def test_tree_holds_the_programs_and_their_pages(self):
        command(os.environ["TRIMOSA_CMAKE"], "--install", os.environ["TRIMOSA_BINARY"], "--prefix",
                self.prefix)
        self.assertEqual(files_under(self.prefix), INSTALLED)
        for name in PROGRAMS:
            with self.subTest(program=name):
                program = os.path.join(self.prefix, "bin", name)
                self.assertEqual(run([program, "--version"], os.environ, self.prefix),
                                 (0, f"{name} {VERSION}\n", ""))
                status, out, _ = run([program, "--help"], os.environ, self.prefix)
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(f"usage: {name} "), out)
                self.assertTrue(filecmp.cmp(os.path.join(self.prefix, "share/man/man1", name + ".1"),
                                            os.path.join(MAN, name + ".1"), shallow=False))
        for name in ("LICENSE", "debian/changelog"):
            self.assertTrue(filecmp.cmp(os.path.join(self.prefix, "share/doc/trimosa", os.path.basename(name)),
                                        os.path.join(SOURCE, name), shallow=False))


def package_file(suffix="deb"):
    """The binary package (or, with suffix "changes", the upload's .changes
    file), and the architecture it is for."""
    architecture = command("dpkg", "--print-architecture").strip()
    return os.path.join(DEB, f"trimosa_{VERSION}_{architecture}.{suffix}"), architecture


class Deb(ServerTestCase):
    """The binary package, made by dpkg-buildpackage, unpacked."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.package, cls.architecture = package_file()
        cls.root = cls.path(cls, "root")
        command("dpkg-deb", "-x", cls.package, cls.root)

    def program(self, name):
        return os.path.join(self.root, "usr/bin", name)

    def test_holds_the_programs_and_their_pages(self):
        self.assertEqual(files_under(os.path.join(self.root, "usr")), PACKAGED)
        for name in PROGRAMS:
            with self.subTest(page=name), \
                    gzip.open(os.path.join(self.root, "usr/share/man/man1", name + ".1.gz")) as page, \
                    open(os.path.join(MAN, name + ".1"), "rb") as built:
                self.assertEqual(page.read(), built.read())

    def test_licence_and_changelog(self):
        """The copyright file in Debian's machine-readable format, with the
        licence's text as LICENSE has it; the changelog's newest entry is this
        version's."""
        doc = os.path.join(self.root, "usr/share/doc/trimosa")
        with open(os.path.join(doc, "copyright")) as f:
            copyright_file = f.read()
        self.assertTrue(copyright_file.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\nCopyright: 2026 the trimosa developers\nLicense: Expat\n",
                      copyright_file)
        licence = copyright_file.split("\nLicense: Expat\n", 1)[1]
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            original = f.read()
        self.assertIn("Copyright (c) 2026 the trimosa developers\n", original)
        self.assertEqual(plain_licence(licence.replace("\n .\n", "\n\n")),
                         plain_licence(original.split("\n\n", 2)[2]))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), rf"^trimosa \({re.escape(VERSION)}\) \w+; urgency=\w+$")

    def test_control_data(self):
        fields = dict(line.split(": ", 1) for line in command(
            "dpkg-deb", "-f", self.package, "Package", "Version", "Architecture").splitlines())
        self.assertEqual(fields, {"Package": "trimosa", "Version": VERSION,
                                  "Architecture": self.architecture})
        depends = command("dpkg-deb", "-f", self.package, "Depends")
        for library in ("libopencv-core", "libopencv-imgcodecs", "libopencv-highgui", "libavformat", "libavcodec", "libavutil",
                        "libswscale", "libturbojpeg"):
            with self.subTest(library=library):
                self.assertRegex(depends, rf"(^|, ){library}\d")
        # Qt's Wayland plugin, without which the viewer finds no display in a
        # session that has only a Wayland compositor.
        self.assertEqual(command("dpkg-deb", "-f", self.package, "Recommends").strip(), "qtwayland5")

    def test_programs_run_from_it(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertEqual(run([self.program(name), "--version"], self.server.env, self.work),
                                 (0, f"{name} {VERSION}\n", ""))

    def test_a_clip_written_and_played(self):
        b, c = 160, 120
        frame = fixtures.smooth_panel_frame(b, c)
        work = self.path("clip")
        os.mkdir(work)
        fixtures.write_picture(os.path.join(work, "panels.png"), frame, 3 * b, c)
        self.assertEqual(run([self.program("trimosa_clip"), "panels.png"],
                             without_display(self.server.env), work),
                         (0, PROGRESS + "\nend.\n", ""))
        with mock.patch.object(programs, "VIEW", self.program("trimosa_view")):
            viewer = ViewerRun(self.server, "test.avi", work)
        self.assertEqual(viewer.process.args[0], self.program("trimosa_view"))
        _, enc = viewer.lay_out()
        composite = fixtures.composite_picture(frame, b, c)
        self.assertIsNotNone(find_picture_near(screenshot(self.server, enc), composite, 3))
        self.assertEqual(viewer.escape(), 0)
        self.assertTrue(re.match(r"\[test\.avi\]\n\rframe: 00000", viewer.out), viewer.out[:80])


def plain_licence(text):
    return " ".join(text.split())


def test_stanzas(control):
    """The stanzas of debian/tests/control, each as {field: value}, the
    field's name in lower case and its lines joined."""
    stanzas = []
    for text in re.split(r"\n\s*\n", re.sub(r"^#.*\n", "", control, flags=re.M)):
        fields = re.findall(r"^(\S+?):(.*(?:\n[ \t].*)*)", text, re.M)
        if fields:
            stanzas.append({name.lower(): " ".join(value.split()) for name, value in fields})
    return stanzas


class Autopkgtest(unittest.TestCase):
    """Each test of debian/tests as autopkgtest runs it (from the top of the
    source tree, with an empty AUTOPKGTEST_TMP, on a failure nonzero or
    something on standard error), but on the programs of the unpacked package,
    found on PATH as the installed ones would be."""

    def test_each_passes(self):
        root = tempfile.mkdtemp(prefix="trimosa-autopkgtest-")
        self.addCleanup(shutil.rmtree, root)
        command("dpkg-deb", "-x", package_file()[0], root)
        with open(os.path.join(SOURCE, "debian/tests/control")) as f:
            stanzas = test_stanzas(f.read())
        names = [name for stanza in stanzas for name in re.split(r"[\s,]+", stanza["tests"]) if name]
        self.assertTrue(names, "debian/tests/control names no test")
        # What is run here is what autopkgtest runs for these fields alone.
        for stanza in stanzas:
            self.assertEqual(sorted(stanza), ["depends", "tests"], stanza)
        env = dict(without_display(os.environ),
                   PATH=os.path.join(root, "usr/bin") + os.pathsep + os.environ["PATH"])
        for name in names:
            with self.subTest(test=name), tempfile.TemporaryDirectory() as tmp:
                result = subprocess.run([os.path.join("debian/tests", name)], cwd=SOURCE,
                                        env=dict(env, AUTOPKGTEST_TMP=tmp), capture_output=True,
                                        text=True, timeout=seconds(300))
                self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)


class Lintian(unittest.TestCase):
    """What Debian's checker finds in the upload, the source and binary
    packages, pedantic and informational tags too: no error, no warning and
    no hardening tag; any other tag is one that the README's section on the
    package explains."""

    @unittest.skipUnless(shutil.which("lintian"),
                         "lintian is not installed (Debian: lintian): the package is not checked")
    def test_accepted(self):
        changes, _ = package_file("changes")
        result = subprocess.run(["lintian", "--pedantic", "--display-info", changes],
                                capture_output=True, text=True, timeout=600)
        # 1 when it finds an error, 2 when it could not check.
        self.assertIn(result.returncode, (0, 1), result.stderr)
        tags = re.findall(r"^([A-Z]): trimosa(?:-dbgsym)?(?: source)?: (\S+)(.*)$", result.stdout, re.M)
        self.assertEqual(len(tags), len(result.stdout.splitlines()), result.stdout)
        self.assertEqual([tag for tag in tags if tag[0] in "EW"], [])
        self.assertEqual([tag for tag in tags if tag[1].startswith("hardening-")], [])
        with open(os.environ["TRIMOSA_README"]) as f:
            part = f.read().split("\n### The Debian package\n", 1)[1].split("\n## ", 1)[0]
        for kind, tag, _ in tags:
            with self.subTest(tag=tag):
                # Not the section itself in the message: its words would
                # read as the test's skip to ctest.
                self.assertTrue(f"`{tag}`" in part,
                                f"the README's section on the package does not explain {tag}")


if __name__ == "__main__":
    unittest.main()
