# SPDX-License-Identifier: MIT
"""trimosa_clip end to end: the real program, its clip and its windows."""

import os
import pwd
import resource
import shutil
import signal
import subprocess
import time
import unittest

import fixtures
from deadlines import until
from pictures import find_picture_near, probe_clip, shows
from programs import CANT_LOAD_PICTURE, CLIP, Run, ServerTestCase, run
from surroundings import closing, surroundings
from viewer import ViewerRun
from xserver import MapWatch, without_display

PROGRESS = "".join(f"\r{i:05d}" for i in range(150))
CANT_WRITE = "[test.avi] : Can't write .\n"
# What standard error says beside it.
WRITE_REASON = "trimosa_clip: test.avi: {0}\n"
# Standard output closed (>&-).
OUTPUT_CLOSED = "trimosa_clip: standard output: Bad file descriptor\n"


class ClipTestCase(ServerTestCase):
    """Each test works in a fresh directory holding a picture."""

    program = "clip"

    width, height = 96, 64

    def setUp(self):
        self.directory = self.path(self.id().rpartition(".")[2])
        os.mkdir(self.directory)
        self.picture = os.path.join(self.directory, "picture.png")
        fixtures.write_picture(self.picture, fixtures.noise(3 * self.width * self.height),
                               self.width, self.height)

    def tearDown(self):
        # Writable again, this test's folder too: only root empties a folder it may not write.
        os.chmod(self.directory, 0o755)
        for root, folders, _ in os.walk(self.directory):
            for folder in folders:
                os.chmod(os.path.join(root, folder), 0o755)
        shutil.rmtree(self.directory)

    def clip(self, *args, display=False, **options):
        env = self.server.env if display else without_display(self.server.env)
        return run([CLIP, *args], env, self.directory, **options)

    def listing(self):
        return sorted(os.listdir(self.directory))

    def previous_clip(self):
        """A test.avi from an earlier run, which a failed run must leave alone."""
        previous = os.path.join(self.directory, "test.avi")
        with open(previous, "wb") as f:
            f.write(b"an earlier clip " * 1000)
        return previous

    def assertUnchanged(self, path, content=b"an earlier clip " * 1000):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)

    def as_user(self):
        """The program and the options that run it as an ordinary user: as
        nobody when the tests run as root, who may write anything, from where
        nobody may run it."""
        if os.geteuid() != 0:
            return CLIP, {}
        os.chmod(self.work, 0o711)
        return shutil.copy(CLIP, self.work), {"user": "nobody", "group": "nogroup",
                                               "extra_groups": []}


class Usage(ClipTestCase):
    def test_wrong_number_of_arguments(self):
        for args in ([], ["picture.png", "picture.png"]):
            with self.subTest(args=args):
                watch = MapWatch(self.server)
                status, out, err = self.clip(*args, display=True)
                self.assertEqual(watch.stop(), [])
                self.assertEqual((status, out, err),
                                 (2, "", "usage: trimosa_clip [--] PICTURE | -h | --help | --version\n"))
                self.assertEqual(self.listing(), ["picture.png"])


class Writing(ClipTestCase):
    def test_counts_the_frames_and_ends(self):
        status, out, err = self.clip("picture.png")
        self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
        self.assertEqual(self.listing(), ["picture.png", "test.avi"])

    def test_shows_the_picture_when_there_is_a_display(self):
        watch = MapWatch(self.server)
        status, out, err = self.clip("picture.png", display=True)
        self.assertEqual(watch.stop(), ["rgb"])
        self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))

    def test_replaces_an_earlier_clip(self):
        self.previous_clip()
        self.assertEqual(self.clip("picture.png")[0], 0)
        with open(os.path.join(self.directory, "test.avi"), "rb") as f:
            self.assertEqual(f.read(4), b"RIFF")
        self.assertEqual(self.listing(), ["picture.png", "test.avi"])

    def test_the_replaced_clip_keeps_its_permissions(self):
        clip = os.path.join(self.directory, "test.avi")
        for before, mask, after in ((None, 0o022, 0o644), (None, 0o077, 0o600),
                                    (0o600, 0o022, 0o600), (0o640, 0o022, 0o640),
                                    (0o604, 0o077, 0o604)):
            with self.subTest(before=before and oct(before), umask=oct(mask)):
                if os.path.exists(clip):
                    os.unlink(clip)
                if before is not None:
                    os.chmod(self.previous_clip(), before)
                status, out, err = self.clip("picture.png", umask=mask)
                self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
                self.assertEqual(os.stat(clip).st_mode & 0o7777, after)

    def test_a_symlink_is_replaced_and_hard_links_keep_the_earlier_clip(self):
        clip = os.path.join(self.directory, "test.avi")
        elsewhere = os.path.join(self.directory, "elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(b"not a clip")
        os.symlink("elsewhere", clip)
        self.assertEqual(self.clip("picture.png")[0], 0)
        self.assertFalse(os.path.islink(clip))
        self.assertEqual(probe_clip(clip), (150, (self.width, self.height)))
        self.assertUnchanged(elsewhere, b"not a clip")

        os.unlink(clip)
        os.link(self.previous_clip(), os.path.join(self.directory, "other.avi"))
        self.assertEqual(self.clip("picture.png")[0], 0)
        self.assertEqual(probe_clip(clip), (150, (self.width, self.height)))
        self.assertUnchanged(os.path.join(self.directory, "other.avi"))


class Failures(ClipTestCase):
    """A failure says so, leaves an earlier test.avi as it was and no
    temporary file behind."""

    def test_a_picture_that_cannot_be_loaded(self):
        with open(os.path.join(self.directory, "noise.png"), "wb") as f:
            f.write(fixtures.noise(5000))
        previous = self.previous_clip()
        for name, why in (("missing.png", "No such file or directory"),
                          ("noise.png", "not a picture that OpenCV can read"),
                          ("odd [name] (1).jpg", "No such file or directory")):
            with self.subTest(picture=name):
                status, out, err = self.clip(name)
                self.assertEqual((status, out, err), (1, CANT_LOAD_PICTURE.format(name),
                                                      f"trimosa_clip: {name}: {why}\n"))
                self.assertUnchanged(previous)
                self.assertEqual(self.listing(), ["noise.png", "picture.png", "test.avi"])
        # Both into one pipe: the reason follows the message.
        both = subprocess.run([CLIP, "missing.png"], env=without_display(self.server.env),
                              cwd=self.directory, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60).stdout
        self.assertEqual(both, b"[missing.png] : Can't load .\n"
                               b"trimosa_clip: missing.png: No such file or directory\n")

    def test_standard_output_cannot_be_written(self):
        """Found at the first frame: the clip is given up, and one line says
        why."""
        for name, why in (("closed", "Bad file descriptor"),
                          ("/dev/full", "No space left on device"),
                          ("a pipe whose reader has gone", "Broken pipe")):
            with self.subTest(output=name):
                previous = self.previous_clip()
                read_end, write_end = os.pipe()
                os.close(read_end)
                with open("/dev/full", "wb") as full, os.fdopen(write_end, "wb") as pipe:
                    result = subprocess.run(
                        [CLIP, "picture.png"], env=without_display(self.server.env),
                        cwd=self.directory, stdin=subprocess.DEVNULL,
                        stdout={"closed": None, "/dev/full": full}.get(name, pipe),
                        stderr=subprocess.PIPE,
                        preexec_fn=closing(1) if name == "closed" else None, timeout=60)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, f"trimosa_clip: standard output: {why}\n"))
                self.assertUnchanged(previous)
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])

    def test_test_avi_is_a_directory(self):
        folder = os.path.join(self.directory, "test.avi")
        os.mkdir(folder)
        with open(os.path.join(folder, "keep"), "wb") as f:
            f.write(b"kept")
        # Refused before a frame is written, and before the picture is
        # weighed and encoded: one too wide for the JPEG encoder is refused
        # for the folder.
        with open(os.path.join(self.directory, "too-wide.png"), "wb") as f:
            f.write(fixtures.flat_png(65501, 2))
        for picture in ("picture.png", "too-wide.png"):
            with self.subTest(picture=picture):
                status, out, err = self.clip(picture)
                self.assertEqual((status, out, err),
                                 (1, CANT_WRITE, WRITE_REASON.format("is a folder")))
                self.assertEqual(os.listdir(folder), ["keep"])
                self.assertEqual(self.listing(), ["picture.png", "test.avi", "too-wide.png"])

    def test_the_file_size_limit_is_reached(self):
        previous = self.previous_clip()
        # A file-size limit stops the writing as a full disk would.
        limit = 256 * 1024
        status, out, err = self.clip("picture.png", preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("\r00000"), repr(out[:20]))
        self.assertTrue(out.endswith("\n" + CANT_WRITE), repr(out[-40:]))
        self.assertNotIn("end.", out)
        self.assertEqual(err, WRITE_REASON.format("File too large"))
        self.assertUnchanged(previous)
        self.assertEqual(self.listing(), ["picture.png", "test.avi"])

    def test_the_directory_cannot_be_written(self):
        previous = self.previous_clip()
        # Found before the picture is encoded, as for a folder named test.avi.
        with open(os.path.join(self.directory, "too-wide.png"), "wb") as f:
            f.write(fixtures.flat_png(65501, 2))
        os.chmod(self.directory, 0o555)
        program, as_user = self.as_user()
        for picture in ("picture.png", "too-wide.png"):
            with self.subTest(picture=picture):
                status, out, err = run([program, picture], without_display(self.server.env),
                                       self.directory, **as_user)
                self.assertEqual((status, out, err),
                                 (1, CANT_WRITE, WRITE_REASON.format("Permission denied")))
                self.assertUnchanged(previous)

    def test_a_clip_the_user_could_not_write_is_kept(self):
        """In a directory the user may write, a test.avi without write
        permission for them is refused as writing it would be, not replaced."""
        program, as_user = self.as_user()
        user = os.getuid() if not as_user else pwd.getpwnam("nobody").pw_uid
        os.chmod(self.directory, 0o777)
        # (owner, permissions, whether it may be replaced)
        cases = [(user, 0o444, False), (user, 0o600, True)]
        if os.geteuid() == 0:
            cases.append((0, 0o644, False))
        for owner, mode, replaced in cases:
            with self.subTest(owner=owner, mode=oct(mode)):
                if os.path.exists(os.path.join(self.directory, "test.avi")):
                    os.unlink(os.path.join(self.directory, "test.avi"))
                previous = self.previous_clip()
                os.chown(previous, owner, -1)
                os.chmod(previous, mode)
                status, out, err = run([program, "picture.png"],
                                       without_display(self.server.env), self.directory,
                                       **as_user)
                if replaced:
                    self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
                    self.assertEqual(probe_clip(previous), (150, (self.width, self.height)))
                else:
                    self.assertEqual((status, out, err),
                                     (1, CANT_WRITE, WRITE_REASON.format("Permission denied")))
                    self.assertUnchanged(previous)
                self.assertEqual(os.stat(previous).st_mode & 0o777, mode)
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])


def unnamed_files_allowed(directory):
    """Whether the file system takes files with no name (O_TMPFILE) there."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Interrupted(ClipTestCase):
    """A signal that ends the writer while it writes leaves no trace."""

    width, height = 640, 480

    def start(self, **options):
        writer = Run([CLIP, "picture.png"], without_display(self.server.env), self.directory,
                     terminal=True, **options)
        # Caught once the first frame is written.
        until(lambda: not writer.alive() or "\r00000" in writer.out, 20,
              lambda: "no frame written", every=0.001)
        return writer

    def test_signal_while_writing(self):
        previous = self.previous_clip()
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE]
        if unnamed_files_allowed(self.directory):
            # Beyond any handler: the file is safe only because it has no name.
            signals.append(signal.SIGKILL)
        for number in signals:
            with self.subTest(signal=number.name):
                writer = self.start(preexec_fn=no_core_dump)
                # Stopped at once, so that the signal lands before the clip
                # can be complete.
                os.kill(writer.pid, signal.SIGSTOP)
                os.kill(writer.pid, number)
                os.kill(writer.pid, signal.SIGCONT)
                self.assertEqual(writer.wait(), -number)
                self.assertNotIn("end.", writer.out)
                self.assertUnchanged(previous)
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])

    def test_sigkill_at_each_step(self):
        """Killed outright as each step begins (strace delivers the SIGKILL
        as the call is made): what the manual page says is left."""
        if not shutil.which("strace") or not unnamed_files_allowed(self.directory):
            self.skipTest("needs strace, and a file system that takes files with no name")
        # (the call, which one of them, whether there is an earlier clip):
        # what is left, as (test.avi, the hidden name): "earlier", "clip"
        # (the new one, complete) or None
        steps = {
            ("lseek", 2, True): ("earlier", None),  # the frames being written
            ("fsync", 1, True): ("earlier", None),  # the clip put on disk
            ("linkat", 2, True): ("earlier", None),  # named under the hidden name
            ("renameat", 1, True): ("earlier", "clip"),  # renamed over test.avi
            ("fsync", 2, True): ("clip", None),  # the folder flushed
            ("linkat", 1, False): (None, None),  # named test.avi
            ("fsync", 2, False): ("clip", None),
        }
        for (call, which, earlier), (left, hidden) in steps.items():
            with self.subTest(call=call, which=which, earlier=earlier):
                if earlier:
                    self.previous_clip()
                elif os.path.exists(os.path.join(self.directory, "test.avi")):
                    os.unlink(os.path.join(self.directory, "test.avi"))
                status, _, _ = run(["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                                    "-e", f"inject={call}:signal=KILL:when={which}",
                                    CLIP, "picture.png"],
                                   without_display(self.server.env), self.directory,
                                   preexec_fn=no_core_dump)
                self.assertEqual(status, -signal.SIGKILL)
                hidden_names = [name for name in self.listing() if name.startswith(".test.avi.")]
                self.assertEqual(len(hidden_names), 1 if hidden else 0, self.listing())
                for name in hidden_names:
                    self.assertRegex(name, r"\A\.test\.avi\.[A-Za-z0-9]{6}\Z")
                    self.assertEqual(probe_clip(os.path.join(self.directory, name)),
                                     (150, (self.width, self.height)))
                    os.unlink(os.path.join(self.directory, name))
                clip = os.path.join(self.directory, "test.avi")
                if left == "earlier":
                    self.assertUnchanged(clip)
                elif left == "clip":
                    self.assertEqual(probe_clip(clip), (150, (self.width, self.height)))
                else:
                    self.assertFalse(os.path.exists(clip))
                self.assertEqual(self.listing(), ["picture.png"] + (["test.avi"] if left else []))

    def test_a_signal_ignored_by_the_caller_stays_ignored(self):
        # As nohup leaves SIGHUP: the writer finishes the clip.
        writer = self.start(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        os.kill(writer.pid, signal.SIGSTOP)
        os.kill(writer.pid, signal.SIGHUP)
        os.kill(writer.pid, signal.SIGCONT)
        self.assertEqual(writer.wait(), 0)
        self.assertTrue(writer.out.endswith("\nend.\n"))
        self.assertEqual(probe_clip(os.path.join(self.directory, "test.avi")),
                         (150, (self.width, self.height)))

    def test_signals_at_several_moments(self):
        # A picture of 1920x1080 takes some 0.1 s to write and put on disk.
        fixtures.pattern_picture(self.picture, 1920, 1080)
        delays = (0, 0.002, 0.005, 0.01, 0.02, 0.04, 0.07, 0.1, 0.15, 0.25)
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGUSR1]
        if unnamed_files_allowed(self.directory):
            signals.append(signal.SIGKILL)
        for index, delay in enumerate(delays):
            number = signals[index % len(signals)]
            with self.subTest(signal=number.name, delay=delay):
                clip = self.previous_clip()
                writer = self.start()
                time.sleep(delay)
                os.kill(writer.pid, number)
                status = writer.wait()
                self.assertIn(status, (-number, 0))
                # The earlier clip as it was, or the new one complete.
                with open(clip, "rb") as f:
                    if f.read() != b"an earlier clip " * 1000:
                        self.assertEqual(probe_clip(clip), (150, (1920, 1080)))
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])


class Environment(ClipTestCase):
    """Closed descriptors and stale displays: the clip is written all the same,
    with the window when there is a display."""

    def test_each_writes_the_clip(self):
        clip = os.path.join(self.directory, "test.avi")
        for name, (env, closed, display) in surroundings(self.server).items():
            with self.subTest(name):
                watch = MapWatch(self.server)
                status, out, err = run([CLIP, "picture.png"], env, self.directory, timeout=30,
                                       preexec_fn=closing(*closed))
                self.assertEqual(watch.stop(), ["rgb"] if display else [])
                # Output that cannot be written is a failure, found at the
                # first frame: the clip is given up.
                if 1 in closed:
                    self.assertEqual((status, out), (1, ""))
                    self.assertEqual(err, "" if 2 in closed else OUTPUT_CLOSED)
                    self.assertEqual(self.listing(), ["picture.png"])
                else:
                    self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
                    self.assertEqual(probe_clip(clip), (150, (self.width, self.height)))
                    os.remove(clip)


class Played(ClipTestCase):
    """The viewer plays the writer's clip of a three-panel picture."""

    panel_width, rows = 160, 120

    def test_viewer_shows_the_composite(self):
        frame = fixtures.smooth_panel_frame(self.panel_width, self.rows)
        fixtures.write_picture(self.picture, frame, 3 * self.panel_width, self.rows)
        self.assertEqual(self.clip("picture.png")[0], 0)
        viewer = ViewerRun(self.server, os.path.join(self.directory, "test.avi"), self.directory)
        rgb, enc = viewer.lay_out()
        composite = fixtures.composite_picture(frame, self.panel_width, self.rows)
        self.assertIsNotNone(shows(
            self.server, enc, lambda shot: find_picture_near(shot, composite, 3)))
        picture = fixtures.frame_picture(frame, 3 * self.panel_width, self.rows)
        self.assertIsNotNone(shows(
            self.server, rgb, lambda shot: find_picture_near(shot, picture, 3)))
        self.assertEqual(viewer.escape(), 0)


if __name__ == "__main__":
    unittest.main()
