"""The Release build as users get it: installed with cmake --install, and made
into a Debian package with cpack, which is unpacked here and never installed."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import fixtures
import harness
from harness import ServerTestCase, ViewerRun, find_picture_near, run, without_display

VERSION = os.environ["TRIMOSA_VERSION"]
RELEASE = os.environ["TRIMOSA_RELEASE"]
MAN = os.environ["TRIMOSA_MAN"]

PROGRAMS = ("trimosa_clip", "trimosa_view")
FILES = [f"bin/{name}" for name in PROGRAMS] + [f"share/man/man1/{name}.1.gz" for name in PROGRAMS]
PROGRESS = "".join(f"\r{i:05d}" for i in range(150))


def files_under(root):
    """The files in a tree, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def command(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True,
                          timeout=300).stdout


class Installed(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="trimosa-installed-")

    def tearDown(self):
        shutil.rmtree(self.prefix)

    def test_tree_holds_the_programs_and_their_pages(self):
        command(os.environ["TRIMOSA_CMAKE"], "--install", RELEASE, "--prefix", self.prefix)
        self.assertEqual(files_under(self.prefix), FILES)
        for name in PROGRAMS:
            with self.subTest(program=name):
                program = os.path.join(self.prefix, "bin", name)
                self.assertEqual(run([program, "--version"], os.environ, self.prefix),
                                 (0, f"{name} {VERSION}\n", ""))
                status, out, _ = run([program, "--help"], os.environ, self.prefix)
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(f"usage: {name} "), out)
                with gzip.open(os.path.join(self.prefix, "share/man/man1", name + ".1.gz")) as page, \
                        open(os.path.join(MAN, name + ".1"), "rb") as built:
                    self.assertEqual(page.read(), built.read())


class Deb(ServerTestCase):
    """One cpack -G DEB in the Release build, and its package unpacked."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        command(os.environ["TRIMOSA_CPACK"], "-G", "DEB", cwd=RELEASE)
        architecture = command("dpkg", "--print-architecture").strip()
        cls.package = os.path.join(RELEASE, f"trimosa_{VERSION}_{architecture}.deb")
        cls.architecture = architecture
        cls.root = cls.path(cls, "root")
        command("dpkg-deb", "-x", cls.package, cls.root)

    def program(self, name):
        return os.path.join(self.root, "usr/bin", name)

    def test_holds_the_programs_and_their_pages(self):
        self.assertEqual(files_under(os.path.join(self.root, "usr")), FILES)

    def test_control_data(self):
        fields = dict(line.split(": ", 1) for line in command(
            "dpkg-deb", "-f", self.package, "Package", "Version", "Architecture").splitlines())
        self.assertEqual(fields, {"Package": "trimosa", "Version": VERSION,
                                  "Architecture": self.architecture})
        depends = command("dpkg-deb", "-f", self.package, "Depends")
        for library in ("libopencv-core", "libopencv-imgcodecs", "libopencv-videoio",
                        "libopencv-highgui", "libavformat", "libavcodec", "libavutil",
                        "libswscale", "libturbojpeg"):
            with self.subTest(library=library):
                self.assertRegex(depends, rf"(^|, ){library}\d")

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
        with mock.patch.object(harness, "VIEW", self.program("trimosa_view")):
            viewer = ViewerRun(self.server, "test.avi", work)
        self.assertEqual(viewer.process.args[0], self.program("trimosa_view"))
        _, enc = viewer.lay_out()
        composite = fixtures.composite_picture(frame, b, c)
        self.assertIsNotNone(find_picture_near(self.server.screenshot(enc), composite, 3))
        self.assertEqual(viewer.escape(), 0)
        self.assertTrue(re.match(r"\[test\.avi\]\n\rframe: 00000", viewer.out), viewer.out[:80])


if __name__ == "__main__":
    unittest.main()
