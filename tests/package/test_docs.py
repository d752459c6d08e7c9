# SPDX-License-Identifier: MIT
"""What the programs say of themselves with --help and --version, and the
manual pages and the README, which must say the same."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fixtures
from programs import CLIP, VIEW, run
from xserver import without_display

VERSION = os.environ["TRIMOSA_VERSION"]
MAN = os.environ["TRIMOSA_MAN"]
README = os.environ["TRIMOSA_README"]

PROGRAMS = {"trimosa_view": VIEW, "trimosa_clip": CLIP}
NO_DISPLAY = "trimosa_view: no display to show the windows on\n"


def lists(help_text):
    """The indented lists of --help by heading, such as {"Exit status": {"0":
    "ended by Esc or by closing a window", ...}}; a line indented further
    goes on the item before it."""
    found, heading, key = {}, None, None
    for line in help_text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            heading = line[:-1]
            found[heading] = {}
        elif heading and line.startswith("     "):
            found[heading][key] += " " + line.strip()
        elif heading and line.startswith("  "):
            key, text = re.split(r"\s{2,}", line.strip(), 1)
            found[heading][key] = text
        else:
            heading = None
    return found


def plain(text):
    """Text with its quotes and runs of white space made alike."""
    return " ".join(re.sub("[\"`]", "", text).split())


def rendered(name):
    """A manual page as man shows it, in ASCII, on lines long enough that
    nothing is broken or hyphenated."""
    return subprocess.run(["groff", "-t", "-man", "-Tascii", "-rLL=2000n", "-P", "-cbou",
                           os.path.join(MAN, name + ".1")],
                          capture_output=True, text=True, check=True, timeout=60).stdout


def section(page, heading):
    """The plain text of one section of a rendered page."""
    match = re.search(rf"^{heading}\n(.*?)(?=^\S)", page, re.M | re.S)
    return plain(match.group(1)) if match else None


class Options(unittest.TestCase):
    """-h, --help and --version as the one argument, and -- before the one
    path; anything else is a path."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trimosa-options-")
        self.env = without_display(os.environ)

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_program(self, name, *args):
        return run([PROGRAMS[name], *args], self.env, self.work)

    def test_help_and_version(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                status, out, err = self.run_program(name, "--help")
                usage = self.run_program(name)[2]
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(usage.startswith(f"usage: {name} "), usage)
                self.assertTrue(out.startswith(usage), out)
                self.assertIn("Exit status:\n", out)
                self.assertEqual(self.run_program(name, "-h"), (0, out, ""))
                self.assertEqual(self.run_program(name, "--version"), (0, f"{name} {VERSION}\n", ""))
                self.assertEqual(os.listdir(self.work), [])

    def test_answers_that_cannot_be_written(self):
        for name in PROGRAMS:
            for option in ("-h", "--help", "--version"):
                with self.subTest(program=name, option=option), open("/dev/full", "w") as full:
                    status = subprocess.run([PROGRAMS[name], option], env=self.env, stdout=full,
                                            stderr=subprocess.DEVNULL, timeout=60).returncode
                    self.assertEqual(status, 1)

    def test_with_another_argument_it_is_a_usage_error(self):
        for name in PROGRAMS:
            for args in (["--help", "x"], ["x", "--version"], ["-h", "x"], ["--"], ["--", "x", "y"],
                         ["x", "--"], ["--help", "--"]):
                with self.subTest(program=name, args=args):
                    status, out, err = self.run_program(name, *args)
                    self.assertEqual((status, out), (2, ""))
                    self.assertTrue(err.startswith("usage: "), err)

    def test_other_arguments_are_paths(self):
        # the arguments, and the path that they give
        cases = [([arg], arg) for arg in ("./--help", "./--version", "-V", "--HELP", "--help=1",
                                          "--version ", " --help", "-help", "-odd.png", "-")]
        cases += [(["--", arg], arg) for arg in ("-h", "--help", "--version", "--", "-odd.png", "x")]
        for args, path in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_program("trimosa_clip", *args),
                                 (1, f"[{path}] : Can't load .\n",
                                  f"trimosa_clip: {path}: No such file or directory\n"))
                # Taken as a clip, it first needs a display.
                self.assertEqual(self.run_program("trimosa_view", *args), (1, NO_DISPLAY, ""))

    def test_a_picture_named_like_an_option_is_reached(self):
        fixtures.write_picture(os.path.join(self.work, "picture.png"), bytes(3 * 12 * 8), 12, 8)
        for name, args in (("--help", ["./--help"]), ("--help", ["--", "--help"]),
                           ("-h", ["--", "-h"]), ("--", ["--", "--"])):
            with self.subTest(args=args):
                os.rename(os.path.join(self.work, os.listdir(self.work)[0]),
                          os.path.join(self.work, name))
                status, out, err = self.run_program("trimosa_clip", *args)
                self.assertEqual((status, err), (0, ""), out)
                self.assertTrue(out.endswith("\r00149\nend.\n"), out[-40:])
                os.unlink(os.path.join(self.work, "test.avi"))


class ManPages(unittest.TestCase):
    """The pages render without a warning, say what --help says, and give
    the programs' own reasons."""

    def test_render_without_warnings(self):
        for name in PROGRAMS:
            page = os.path.join(MAN, name + ".1")
            for check in (["groff", "-t", "-man", "-ww", "-z", page], ["mandoc", "-Tlint", page]):
                with self.subTest(page=name, tool=check[0]):
                    result = subprocess.run(check, capture_output=True, text=True, timeout=60)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_agree_with_help(self):
        for name, program in PROGRAMS.items():
            with self.subTest(program=name):
                help_text = run([program, "--help"], os.environ, None)[1]
                usage = help_text.splitlines()[0].removeprefix("usage: ")
                help_lists = lists(help_text)
                statuses = help_lists["Exit status"]
                self.assertEqual(sorted(statuses), ["0", "1", "2"])
                page = rendered(name)

                # The two forms of the synopsis are the usage line's.
                self.assertEqual(section(page, "SYNOPSIS").replace(f" {name} ", " | "), usage)
                self.assertEqual(section(page, "EXIT STATUS"),
                                 plain(" ".join(f"{k} {v}" for k, v in statuses.items())))
                for key, text in help_lists.get("Keys", {}).items():
                    self.assertIn(plain(f"{key} {text}"), section(page, "KEYS"))
                self.assertEqual(len(help_lists["Options"]), 3)
                for key, text in help_lists["Options"].items():
                    self.assertIn(plain(f"{key} {text}"), section(page, "OPTIONS"))
                version = run([program, "--version"], os.environ, None)[1].split()[1]
                self.assertRegex(page.splitlines()[-1], rf"^trimosa {re.escape(version)}\s")

    def test_reasons_are_the_programs_own_texts(self):
        """Each reason that a page's DIAGNOSTICS lists in bold is the
        programs' own: each bold part between its placeholders (in italics)
        stands in one string of their sources, or in two, each of two words
        or more (picture WxH, " is larger than " and "FFmpeg takes")."""
        texts = []
        for folder in ("view", "clip", "console"):
            for path in glob.glob(os.path.join(SOURCE, folder, "*.cpp")):
                with open(path) as f:
                    texts += re.findall(r'"((?:[^"\\\n]|\\.)*)"', f.read())

        def in_a_text(words):
            return any(" ".join(words) in text for text in texts)

        def made_of_texts(part):
            words = part.split()
            return in_a_text(words) or any(in_a_text(words[:cut]) and in_a_text(words[cut:])
                                           for cut in range(2, len(words) - 1))

        for name in PROGRAMS:
            with open(os.path.join(SOURCE, "man", name + ".1.in")) as f:
                diagnostics = f.read().split("\n.SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
            reasons = re.findall(r"^\.TP\n\.(B|BI) (.+)$", diagnostics, re.M)
            self.assertGreater(len(reasons), 5, name)
            for macro, line in reasons:
                line = line.replace("\\-", "-")
                if macro == "B":
                    parts = [line.replace('"', "")]
                else:
                    # bold and italics in turn, from bold
                    words = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', line)]
                    parts = words[::2]
                for part in parts:
                    with self.subTest(program=name, reason=line, part=part):
                        self.assertTrue(made_of_texts(part), part)


SOURCE = os.environ["TRIMOSA_SOURCE"]


class Licence(unittest.TestCase):
    """The MIT licence in LICENSE, and the README's word on it and on the
    libraries' licences."""

    def test_licence_and_readme(self):
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\nCopyright (c) 2026 the trimosa developers\n"))
        self.assertIn("Permission is hereby granted, free of charge,", licence)
        with open(README) as f:
            readme = plain(f.read())
        self.assertIn("under the MIT licence (LICENSE)", readme)
        self.assertIn("OpenCV (Apache-2.0)", readme)
        self.assertIn("FFmpeg is LGPL-2.1 or later", readme)


def shell_arrays(script, names):
    """The named Bash arrays as the script sets them: {name: [words]}."""
    printing = "; ".join(f'echo "${{{name}[*]}}"' for name in names)
    out = subprocess.run(["bash", "-c", f'. "$1"; {printing}', "bash", script], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    return dict(zip(names, (line.split() for line in out.splitlines())))


class Readme(unittest.TestCase):
    """What the README tells users to run, and what it says of the tree, is
    so: it cannot go stale unnoticed."""

    @classmethod
    def setUpClass(cls):
        with open(README) as f:
            cls.readme = f.read()

    def test_ctest_examples_name_a_build_with_tests(self):
        """Each ctest --test-dir names a folder that the README's or the
        scripts' commands configure with the tests, and that folder, as built
        here, holds tests."""
        text = " ".join(self.readme.split())
        folders = set(re.findall(r"ctest --test-dir (\S+?)`?(?=[\s`])", text))
        self.assertIn("build-test", folders)
        with open(os.path.join(SOURCE, "scripts/test")) as f:
            scripts = re.findall(r"^build (\S+)(.*)$", f.read(), re.M)
        configured = {folder: options for folder, options in scripts}
        configured.update(re.findall(r"cmake -S \. -B (\S+?)`?( [^`&]*)?(?=[`&]|$)", text))
        for folder in sorted(folders):
            with self.subTest(folder=folder):
                self.assertIn(folder, configured)
                self.assertNotIn("BUILD_TESTING=OFF", configured[folder])
                listed = subprocess.run(["ctest", "--test-dir", os.path.join(SOURCE, folder), "-N"],
                                        capture_output=True, text=True, timeout=120).stdout
                tests = re.search(r"^Total Tests: (\d+)$", listed, re.M)
                self.assertTrue(tests and int(tests.group(1)) > 0,
                                f"{folder} is not built with tests: {listed[-300:]!r}")

    def test_package_lists_are_the_scripts(self):
        lists = shell_arrays(os.path.join(SOURCE, "scripts/lib.sh"),
                             ["build_packages", "test_packages", "some_tests_packages",
                              "sanitizer_packages", "headless_packages", "package_packages"])
        rows = dict(re.findall(r"^\| (.+?) \| (.+) \|$", self.readme, re.M))

        def words(row, index=0):
            return sorted(re.findall(r"`([^`]*)`", rows[row])[index].split())
        self.assertEqual(words("building the programs"), sorted(lists["build_packages"]))
        self.assertEqual(sorted(words("building the programs") + words("the tests, besides those")),
                         sorted(lists["build_packages"] + lists["test_packages"]))
        self.assertEqual(words("the tests, besides those", 1), sorted(lists["some_tests_packages"]))
        self.assertEqual(words("the tests, besides those", 3), sorted(lists["sanitizer_packages"]))
        self.assertEqual(words("the demo without a display"), sorted(lists["headless_packages"]))
        self.assertEqual(words("the Debian package"), sorted(lists["package_packages"]))

    def test_cmake_options_are_the_project_s(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            options = set(re.findall(r"^option\((\w+)", f.read(), re.M))
        table = set(re.findall(r"^\| `(TRIMOSA_\w+)` \|", self.readme, re.M))
        self.assertEqual(table - {"TRIMOSA_PYTHON"}, options)

    def test_points_to_the_manual_pages(self):
        """What the programs do is told in their manual pages, which the
        README points to: the pages' claims are checked in ManPages."""
        for name in PROGRAMS:
            self.assertIn(f"`man {name}`", self.readme)
            self.assertTrue(os.path.exists(os.path.join(SOURCE, "man", name + ".1.in")))

    def test_named_files_exist(self):
        """Every path in the tree that the README and the notes in docs/
        name, the pictures the README shows, scripts runnable."""
        text = self.readme
        for path in glob.glob(os.path.join(SOURCE, "docs", "*.md")):
            with open(path) as f:
                text += f.read()
        names = set(re.findall(r"`((?:view|clip|console|screen|pixels|codecs|docs|man|cmake|sample|tests"
                               r"|bench|scripts|debian)/[^`\s]*)`", text))
        names |= set(re.findall(r"!\[[^]]*\]\(([^)\s]+)\)", self.readme))
        names |= {"LICENSE", ".ci/run"}
        for name in sorted(names):
            with self.subTest(name=name):
                found = glob.glob(os.path.join(SOURCE, name))
                self.assertTrue(found, f"the README names {name}, which is not there")
                if name.startswith("scripts/") and name != "scripts/lib.sh":
                    self.assertTrue(os.access(found[0], os.X_OK))


def source_files():
    """The project's source files, build folders left out: C++, Python, CMake
    and shell scripts."""
    for folder, folders, names in os.walk(SOURCE):
        folders[:] = [name for name in folders if not name.startswith((".git", "build"))
                      and name != "__pycache__"]
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith((".cpp", ".hpp", ".py", ".cmake", ".sh")) or name == "CMakeLists.txt":
                yield path
            else:
                with open(path, "rb") as f:
                    first = f.readline()
                if first.startswith(b"#!") and first.rstrip().endswith((b"sh", b"bash")):
                    yield path


class SourceHeaders(unittest.TestCase):
    """Every source file names its licence in its first lines, after any
    #! line."""

    def test_each_names_the_licence(self):
        for path in sorted(source_files()):
            with self.subTest(file=os.path.relpath(path, SOURCE)), open(path) as f:
                lines = f.read().splitlines()[:3]
                if lines and lines[0].startswith("#!"):
                    lines = lines[1:]
                comment = "//" if path.endswith((".cpp", ".hpp")) else "#"
                self.assertIn(f"{comment} SPDX-License-Identifier: MIT", lines[:2])


if __name__ == "__main__":
    unittest.main()
