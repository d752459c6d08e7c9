# SPDX-License-Identifier: MIT
"""trimosa_view end to end: the real program in real windows."""

import fcntl
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import fixtures
from deadlines import seconds, stop, until
from pictures import find_picture, shows
import programs
from programs import CANT_LOAD, NOT_A_CLIP, VIEW, ServerTestCase, run
from surroundings import closing, surroundings
from opens import Openings, udp_sockets
from viewer import ViewerRun, longest_unanswered
from xserver import GoneAfterOneConnection, KeyWatch, MapWatch, XServer, without_display

ENDS_ON_A_COUNT = re.compile(r"\rframe: \d{5}\Z")


class Usage(ServerTestCase):
    def test_wrong_number_of_arguments(self):
        for args in ([], ["a.avi", "b.avi"]):
            with self.subTest(args=args):
                watch = MapWatch(self.server)
                status, out, err = run([VIEW, *args], self.server.env, self.work)
                self.assertEqual(watch.stop(), [])
                self.assertEqual((status, out, err),
                                 (2, "", "usage: trimosa_view [--] CLIP | -h | --help | --version\n"))

    def test_no_display(self):
        clip = self.path("never-opened.avi")
        environments = {
            "unset": without_display(self.server.env),
            "no server": dict(without_display(self.server.env), DISPLAY=":4093"),
        }
        for name, env in environments.items():
            with self.subTest(display=name):
                status, out, err = run([VIEW, clip], env, self.work)
                self.assertEqual(status, 1)
                self.assertEqual(out, "trimosa_view: no display to show the windows on\n")
                self.assertEqual(err, "")


class Playback(ServerTestCase):
    """A lossless three-frame clip, 480 by 120: panels of 160."""

    panel_width, rows = 160, 120

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.frames = [fixtures.panel_frame(cls.panel_width, cls.rows, seed) for seed in range(3)]
        cls.clip = cls.path(cls, "three.avi")
        fixtures.encode(cls.clip, cls.frames, 3 * cls.panel_width, cls.rows)

    def start(self):
        return ViewerRun(self.server, self.clip, self.work)

    def test_windows_show_the_frame_and_its_composite(self):
        viewer = self.start()
        rgb, enc = viewer.lay_out()
        frames = [fixtures.frame_picture(f, 3 * self.panel_width, self.rows) for f in self.frames]
        composites = [fixtures.composite_picture(f, self.panel_width, self.rows)
                      for f in self.frames]

        def any_of(pictures):
            return lambda shot: next(filter(None, (find_picture(shot, p) for p in pictures)), None)
        self.assertIsNotNone(shows(self.server, rgb, any_of(frames)), "rgb shows no frame")
        self.assertIsNotNone(shows(self.server, enc, any_of(composites)), "enc shows no composite")
        self.assertEqual(viewer.escape(), 0)

    def test_counter_starts_again_with_the_clip(self):
        viewer = ViewerRun(self.server, self.clip, self.work, terminal=True)
        viewer.wait_for_counts(8)
        self.assertEqual(viewer.escape(), 0)
        counts = viewer.counts()
        self.assertGreaterEqual(len(counts), 8)
        self.assertEqual(counts, [n % 3 for n in range(len(counts))])
        self.assertEqual(viewer.out.partition("\n")[0], f"[{self.clip}]")

    def test_other_keys_are_ignored(self):
        viewer = ViewerRun(self.server, self.clip, self.work, terminal=True)
        rgb = viewer.window("rgb")
        keys = KeyWatch(self.server, rgb)
        try:
            # Cyrillic El and Devanagari Chha: Qt gives 0x0100041B and
            # 0x0100091B, whose low byte is Esc's 27
            others = ("a", "space", "Return", "q", "F1", "U041B", "U091B")
            for key in others:
                self.server.press(rgb, key)
            keys.wait_for(len(others))
        finally:
            keys.close()
        # Every key has reached the viewer's window; once the viewer answers,
        # it has taken them in, and it goes on counting frames.
        self.server.answers(rgb)
        viewer.wait_for_counts(len(viewer.counts()) + 3)
        self.assertEqual(viewer.escape(), 0)

    def test_a_name_that_reads_like_an_address(self):
        """A clip named after the time it was made, given as it is in the
        working folder: a file, not an address of a protocol named 10."""
        named = self.path("10:30.avi")
        shutil.copy(self.clip, named)
        viewer = ViewerRun(self.server, "10:30.avi", self.work, terminal=True)
        viewer.wait_for_counts(4)
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(viewer.counts()[:4], [0, 1, 2, 0])
        self.assertEqual(viewer.err, "")

    def test_esc_or_a_closed_window_ends_it(self):
        for how in ("Escape", "shift+Escape", "rgb", "enc"):
            with self.subTest(end=how):
                viewer = self.start()
                if how.endswith("Escape"):
                    status = viewer.escape(how)
                else:
                    status = viewer.close(how)
                self.assertEqual(status, 0)
                self.assertRegex(viewer.out, ENDS_ON_A_COUNT)
                self.assertEqual(viewer.err, "")


class Rewind(ServerTestCase):
    """Every loop starts at the clip's first frame, whatever the format."""

    formats = {
        "mjpeg.avi": ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"],
        "mjpeg444.avi": ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj444p"],
        "h264.mp4": ["-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"],
        "mpeg2.mpg": ["-c:v", "mpeg2video", "-bf", "2", "-g", "12"],
        "mpeg2.ts": ["-c:v", "mpeg2video", "-bf", "2", "-g", "12"],
        "vp8.webm": ["-c:v", "libvpx", "-g", "12"],
    }

    def test_a_single_picture_shows_again_and_again(self):
        picture = self.path("still.png")
        fixtures.test_pattern(picture, 1, 192, 96, [])
        viewer = ViewerRun(self.server, picture, self.work, terminal=True)
        viewer.wait_for_counts(10)
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(set(viewer.counts()), {0})

    def test_a_large_still_answers_within_a_key_wait(self):
        """A picture of 100 megapixels is decoded and composed once: every
        loop after shows it again, and the viewer answers as soon as its key
        wait has taken in the ping."""
        picture = self.path("large.png")
        fixtures.write_file(picture, fixtures.flat_png(10002, 10000))
        viewer = ViewerRun(self.server, picture, self.work, terminal=True)
        rgb = viewer.lay_out()[0]
        viewer.wait_for_counts(5)
        self.assertLess(longest_unanswered(self.server, rgb, 3), seconds(0.2))
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(set(viewer.counts()), {0})

    def test_thirty_frames_every_loop(self):
        viewers = {}
        for name, codec in self.formats.items():
            clip = self.path(name)
            fixtures.test_pattern(clip, 30, 192, 96, codec)
            viewers[name] = ViewerRun(self.server, clip, self.work, terminal=True)
        for name, viewer in viewers.items():
            with self.subTest(clip=name):
                viewer.wait_for_counts(65)
                self.assertEqual(viewer.escape(), 0)
                counts = viewer.counts()
                self.assertGreater(len(counts), 60)
                self.assertEqual(counts, [n % 30 for n in range(len(counts))])

    def test_a_clip_that_another_replaces_is_followed_by_the_new_one(self):
        """An AVI, which goes back to its start by a seek, is still opened
        afresh once another file has taken its name: the next loop is the
        new clip's, eight frames long where the old one has twelve."""
        panel_width, rows = 160, 120
        clip, newer = self.path("replaced.avi"), self.path("newer.avi")
        for path, seeds in ((clip, range(12)), (newer, range(20, 28))):
            fixtures.encode(path, [fixtures.panel_frame(panel_width, rows, seed) for seed in seeds],
                            3 * panel_width, rows)
        viewer = ViewerRun(self.server, clip, self.work, terminal=True)
        viewer.lay_out()
        # Early in a loop after the first, so that the rename lands well
        # before that loop's end, whichever loop it is.
        until(lambda: len(viewer.counts()) > 12 and viewer.counts()[-1] <= 5, 60,
              lambda: f"no second loop: {viewer.out[-200:]!r}")
        before = len(viewer.counts())
        os.rename(newer, clip)
        after = len(viewer.counts())
        # The rename lands between those counts, however long the test took
        # over it: the loop it lands in is the old clip's last, which ends
        # at the latest at the end of the loop after them.
        last_end = after // 12 * 12 + 12
        until(lambda: len(viewer.counts()) > last_end + 8, 60,
              lambda: f"no new loop: {viewer.out[-200:]!r}")
        counts = viewer.counts()
        self.assertEqual(viewer.escape(), 0)
        ends = [end for end in range(12, last_end + 1, 12) if end >= before
                and counts[:end] == [n % 12 for n in range(end)]
                and counts[end:] == [n % 8 for n in range(len(counts) - end)]]
        self.assertTrue(ends, f"not the old loops then the new ones from {before}: {counts}")


    def test_a_clip_rewritten_in_place_is_opened_again(self):
        """A clip written over in place, at the same size, is the same file
        but not the same clip: its old index would read the new bytes. It is
        opened again at the end, and from then on loops over its eight
        frames."""
        clip, newer = self.path("rewritten.mov"), self.path("rewriting.mov")
        # Twelve frames of 8000 bytes and eight of 12000 make files of one
        # size, as every frame of each is the same size.
        fixtures.padded_mjpeg(clip, 12, 480, 120, 8000, "yuvj420p")
        fixtures.padded_mjpeg(newer, 8, 480, 120, 12000, "yuvj420p")
        with open(newer, "rb") as f:
            replacement = f.read()
        self.assertEqual(len(replacement), os.path.getsize(clip))
        viewer = ViewerRun(self.server, clip, self.work, terminal=True)
        viewer.wait_for_counts(14)
        with open(clip, "r+b") as f:
            f.write(replacement)
        written = len(viewer.counts())
        until(lambda: len(viewer.counts()) > written + 12 + 3 * 8, 60,
              lambda: f"no new loops: {viewer.out[-200:]!r}")
        counts = viewer.counts()
        self.assertEqual(viewer.escape(), 0)
        tail = counts[-2 * 8:]
        self.assertEqual(tail, [(tail[0] + n) % 8 for n in range(len(tail))], counts[written:])

class SpecialFiles(ServerTestCase):
    """Pipes and devices are read once, by one reader, and never waited on
    again: what cannot be played is refused at once."""

    def test_refused(self):
        pipe = self.path("noise")
        os.mkfifo(pipe)

        def feed():
            try:
                with open(pipe, "wb") as sink:
                    sink.write(fixtures.noise(200000))
            except BrokenPipeError:  # the viewer has had enough
                pass
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        for name, clip in (("noise in a pipe", pipe), ("a device of endless zeros", "/dev/zero")):
            with self.subTest(clip=name):
                status, out, err = run([VIEW, clip], self.server.env, self.work, timeout=20)
                self.assertEqual((status, out, err), (1, CANT_LOAD.format(clip),
                                                      f"trimosa_view: {clip}: {NOT_A_CLIP}\n"))
        feeder.join(5)
        self.assertFalse(feeder.is_alive())

    def test_clip_replaced_by_a_pipe_while_it_plays(self):
        """Whether the clip can be opened again is asked at every end: one
        that is now a pipe with no writer keeps its last frame on show."""
        panel_width, rows = 160, 120
        frames = [fixtures.panel_frame(panel_width, rows, seed) for seed in range(12)]
        clip = self.path("replaced.avi")
        fixtures.encode(clip, frames, 3 * panel_width, rows)
        viewer = ViewerRun(self.server, clip, self.work, terminal=True)
        rgb, enc = viewer.lay_out()
        # Replaced as the second loop begins, eleven frames before its end:
        # the clip keeps another name; a pipe takes its place in one step.
        until(lambda: len(viewer.counts()) > 12 and viewer.counts()[-1] == 0, 60,
              lambda: f"no second loop: {viewer.out[-200:]!r}")
        os.link(clip, self.path("moved.avi"))
        os.mkfifo(self.path("pipe"))
        os.rename(self.path("pipe"), clip)
        # The end of the loop the rename landed in, however long that took.
        replaced = len(viewer.counts())
        until(lambda: len(viewer.counts()) >= replaced and viewer.counts()[-1] == 11, 60,
              lambda: f"the loop does not end: {viewer.out[-200:]!r}")
        last = fixtures.composite_picture(frames[-1], panel_width, rows)
        self.assertIsNotNone(shows(self.server, enc, lambda shot: find_picture(shot, last)))
        self.server.answers(enc)
        counts = viewer.counts()
        self.assertEqual(counts, [n % 12 for n in range(len(counts))])
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(viewer.counts(), counts)
        self.assertEqual(viewer.err, "")


class ComingBack(ServerTestCase):
    """A clip that cannot be read again at a loop's end keeps its last frame
    on show and is tried again about once a second, until it plays again from
    its first frame; a network stream that stalls leaves the viewer
    answering."""

    def test_a_clip_removed_and_put_back(self):
        """Removed, then put back as a copy would put it: its first bytes, then
        the whole of it."""
        panel_width, rows = 160, 120
        frames = [fixtures.panel_frame(panel_width, rows, seed) for seed in range(12)]
        clip, kept = self.path("away.avi"), self.path("kept.avi")
        fixtures.encode(clip, frames, 3 * panel_width, rows)
        viewer = ViewerRun(self.server, clip, self.work, terminal=True)
        rgb, enc = viewer.lay_out()
        # Early in a loop after the first, so that it is gone at that loop's end.
        until(lambda: len(viewer.counts()) > 12 and viewer.counts()[-1] <= 5, 60,
              lambda: f"no second loop: {viewer.out[-200:]!r}")
        os.rename(clip, kept)
        # The end of the loop the rename landed in, however long that took.
        removed = len(viewer.counts())
        until(lambda: len(viewer.counts()) >= removed and viewer.counts()[-1] == 11, 60,
              lambda: f"the loop does not end: {viewer.out[-200:]!r}")
        stopped = len(viewer.counts())
        last = fixtures.composite_picture(frames[-1], panel_width, rows)
        self.assertIsNotNone(shows(self.server, enc, lambda shot: find_picture(shot, last)))
        self.server.answers(enc)
        with open(kept, "rb") as whole, open(clip, "wb") as copy:
            copy.write(whole.read(4096))
        openings = Openings(clip)
        try:
            openings.wait_for(2)  # tried again twice, in vain
        finally:
            openings.close()
        self.assertEqual(len(viewer.counts()), stopped)
        os.rename(kept, clip)
        until(lambda: len(viewer.counts()) > stopped + 14, 60,
              lambda: f"it does not play again: {viewer.out[-200:]!r}")
        self.assertEqual(viewer.escape(), 0)
        counts = viewer.counts()
        self.assertEqual(counts, [n % 12 for n in range(len(counts))])
        self.assertEqual(viewer.err, "")

    def test_a_udp_stream_that_stalls(self):
        """Sent from ffmpeg to a port of 127.0.0.1: the viewer plays it, stays
        answering while it has stopped, plays it again from 00000 once it is
        sent again, and ends within two seconds of Esc in a stall."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        address = f"udp://127.0.0.1:{port}"

        def send():
            return subprocess.Popen(
                ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                 "testsrc=size=192x96:rate=25", "-t", "60", "-c:v", "mpeg2video", "-g", "5",
                 "-f", "mpegts", f"{address}?pkt_size=1316"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def opened_again(times):
            """Waits until the stream has been opened again that many times."""
            seen = udp_sockets(port)
            until(lambda: seen.update(udp_sockets(port)) or len(seen) > times, 30,
                  lambda: f"opened {len(seen) - 1} of {times} times again")

        viewer = ViewerRun(self.server, address, self.work, terminal=True)
        sender = send()
        try:
            rgb, enc = viewer.lay_out()
            viewer.wait_for_counts(15)
            stop(sender, 5)
            # The stall: a read that gives up ends the clip, which is then
            # opened again in vain about once a second.
            opened_again(2)
            self.server.answers(enc, timeout=3)
            stalled = len(viewer.counts())
            sender = send()
            until(lambda: len(viewer.counts()) > stalled + 10, 60,
                  lambda: f"it does not play again: {viewer.out[-200:]!r}")
            self.assertEqual(viewer.counts()[stalled], 0)
            stop(sender, 5)
            opened_again(1)  # in a stall again
            # Timed from the key itself, not from finding the window.
            pressed = time.monotonic()
            self.server.press(rgb, "Escape")
            self.assertEqual(viewer.wait(20), 0)
            self.assertLess(time.monotonic() - pressed, seconds(2))
        finally:
            stop(sender, 5)
        counts = viewer.counts()
        self.assertGreater(len(counts), stalled + 10)
        self.assertEqual(counts[:10], list(range(10)))
        self.assertEqual(viewer.err, "")


class Rotated(ServerTestCase):
    """An MP4 whose stream is turned by its metadata is shown as ffmpeg turns
    it, with the composite made from the turned frame."""

    def test_turned_as_ffmpeg_turns_it(self):
        frame = fixtures.panel_frame(64, 96, 1)  # 192 by 96: three panels either way
        stored = self.path("stored.mp4")
        fixtures.encode(stored, [frame] * 10, 192, 96, ["-c:v", "libx264rgb", "-qp", "0"])
        for rotation in (90, 180, 270):
            with self.subTest(rotation=rotation):
                clip = self.path(f"rotated{rotation}.mp4")
                fixtures.turned_copy(stored, clip, rotation)
                # The clip is turned as ffmpeg shows it: shape and pixels both.
                width, height, turned = fixtures.shown_frame(clip)
                self.assertEqual((width, height, turned),
                                 fixtures.turned_counterclockwise(frame, 192, 96, rotation))
                viewer = ViewerRun(self.server, clip, self.work)
                rgb, enc = viewer.lay_out()
                picture = fixtures.frame_picture(turned, width, height)
                self.assertIsNotNone(shows(self.server, rgb, lambda s: find_picture(s, picture)))
                composite = fixtures.composite_picture(turned, width // 3, height)
                self.assertIsNotNone(shows(self.server, enc, lambda s: find_picture(s, composite)))
                self.assertEqual(viewer.escape(), 0)


class Pipe(ServerTestCase):
    """A clip read from a pipe cannot start again: its last frame stays on show."""

    panel_width, rows = 160, 120

    def test_last_frame_stays_until_esc(self):
        frames = [fixtures.panel_frame(self.panel_width, self.rows, seed) for seed in range(4)]
        clip = self.path("four.mkv")
        fixtures.encode(clip, frames, 3 * self.panel_width, self.rows)
        pipe = self.path("pipe")
        os.mkfifo(pipe)
        viewer = ViewerRun(self.server, pipe, self.work, terminal=True)

        def feed():
            with open(clip, "rb") as source, open(pipe, "wb") as sink:
                sink.write(source.read())
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        rgb, enc = viewer.lay_out()
        viewer.wait_for_counts(4)
        feeder.join(seconds(20))
        # Past the end of the pipe the viewer shows the last composite and
        # still answers, rather than ending or waiting to open the pipe again.
        last = fixtures.composite_picture(frames[-1], self.panel_width, self.rows)
        self.assertIsNotNone(shows(self.server, enc, lambda shot: find_picture(shot, last)))
        self.server.answers(enc)
        self.assertTrue(viewer.alive())
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(viewer.counts(), [0, 1, 2, 3])
        self.assertEqual(viewer.err, "")


    def test_a_stream_that_changes_is_shown_as_it_changes(self):
        """Two H.264 transport streams joined, through a pipe: one that
        shrinks, and one whose second part keeps its colour at full
        resolution. Every frame is shown, and the composite and its window
        are made anew for the second part's size."""
        sizes = {"shrinks": ((960, 240, "yuv420p"), (480, 120, "yuv420p")),
                 "changes its pixel format": ((480, 120, "yuv420p"), (480, 120, "yuv444p"))}
        for name, parts in sizes.items():
            with self.subTest(stream=name):
                joined = b""
                for index, (width, height, pixels) in enumerate(parts):
                    part = self.path(f"part{index}.ts")
                    fixtures.test_pattern(part, 6, width, height,
                                          ["-c:v", "libx264", "-pix_fmt", pixels])
                    with open(part, "rb") as f:
                        joined += f.read()
                pipe = self.path("changing")
                os.mkfifo(pipe)
                viewer = ViewerRun(self.server, pipe, self.work, terminal=True)

                def feed():
                    with open(pipe, "wb") as sink:
                        sink.write(joined)
                feeder = threading.Thread(target=feed, daemon=True)
                feeder.start()
                enc = viewer.lay_out()[1]
                viewer.wait_for_counts(12)
                feeder.join(seconds(20))
                width, height = parts[-1][:2]
                until(lambda: self.server.geometry(enc)[2:] == (width // 3, height), 20,
                      lambda: f"enc is {self.server.geometry(enc)[2:]}")
                self.assertEqual(viewer.escape(), 0)
                self.assertEqual(viewer.counts(), list(range(12)))
                self.assertEqual(viewer.err, "")
                os.unlink(pipe)


class Environment(ServerTestCase):
    """Closed descriptors and stale displays: the viewer plays, or says that
    there is no display, and never hangs or aborts."""

    def test_each_plays_or_has_no_display(self):
        for index in range(3):
            fixtures.write_picture(self.path(f"img_{index:03d}.png"),
                                   fixtures.panel_frame(32, 32, index), 96, 32)
        clip = self.path("img_%03d.png")
        for name, (env, closed, display) in surroundings(self.server).items():
            with self.subTest(name):
                viewer = ViewerRun(self.server, clip, self.work, env=env,
                                   preexec_fn=closing(*closed))
                if display:
                    viewer.window("rgb")
                    # Output that could not be written is a failure.
                    self.assertEqual(viewer.escape(), 1 if 1 in closed else 0)
                else:
                    self.assertEqual(viewer.wait(), 1)
                    self.assertEqual(viewer.out, "trimosa_view: no display to show the windows on\n")
                if 1 not in closed:
                    self.assertTrue(viewer.out.startswith(f"[{clip}]\n") or not display,
                                    repr(viewer.out[:80]))
                    self.assertEqual(viewer.err, "")
                else:
                    self.assertEqual(viewer.err, "" if 2 in closed else
                                     "trimosa_view: standard output: Bad file descriptor\n")


NO_DISPLAY = "trimosa_view: no display to show the windows on\n"


class Output(ServerTestCase):
    """Standard output that cannot be written, and one that nobody reads."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 400 black frames, then 100 white ones: a viewer that shows white
        # has counted far past a pipe's page (341 counts) since its first.
        cls.clip = cls.path(cls, "black-then-white.avi")
        fixtures.ffmpeg("-f", "lavfi", "-i", "color=c=black:s=96x32:r=25,"
                        "drawbox=c=white:t=fill:enable='gte(n,400)'", "-frames:v", "500",
                        "-c:v", "mjpeg", "-q:v", "3", cls.clip)

    def test_cannot_be_written(self):
        """The viewer plays as usual, and says why it ends with status 1."""
        for name, why in (("closed", "Bad file descriptor"),
                          ("/dev/full", "No space left on device"),
                          ("a pipe whose reader has gone", "Broken pipe")):
            with self.subTest(output=name):
                read_end, write_end = os.pipe()
                os.close(read_end)
                with open("/dev/full", "wb") as full, os.fdopen(write_end, "wb") as pipe:
                    if name == "closed":
                        viewer = ViewerRun(self.server, self.clip, self.work,
                                           preexec_fn=closing(1))
                    else:
                        viewer = ViewerRun(self.server, self.clip, self.work,
                                           stdout=(full if name == "/dev/full" else pipe).fileno())
                self.assertEqual(viewer.escape(), 1)
                self.assertEqual(viewer.err, f"trimosa_view: standard output: {why}\n")
        # Beside the clip's own reason.
        with open("/dev/full", "wb") as full:
            missing = subprocess.run([VIEW, self.path("missing.avi")], env=self.server.env,
                                     cwd=self.work, stdin=subprocess.DEVNULL, stdout=full,
                                     stderr=subprocess.PIPE, timeout=seconds(60))
        self.assertEqual((missing.returncode, missing.stderr.decode()),
                         (1, f"trimosa_view: {self.path('missing.avi')}: "
                             "No such file or directory\n"
                             "trimosa_view: standard output: No space left on device\n"))

    def test_a_pipe_that_nobody_reads(self):
        """Once the pipe is full, counter lines are passed over whole, and Esc
        and the close button are answered at once."""
        viewers = {}
        for end in ("Escape", "enc"):
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            viewer = ViewerRun(self.server, self.clip, self.work, stdout=write_end)
            os.close(write_end)
            self.addCleanup(os.close, read_end)
            viewers[end] = (viewer, read_end)
        for end, (viewer, read_end) in viewers.items():
            viewer.window("rgb")
            # Filled to the last byte through a description of the test's own,
            # which does not wait; the viewer's own end still would.
            filler = os.open(f"/proc/self/fd/{read_end}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                for size in (4096, 1):
                    while True:
                        try:
                            os.write(filler, b"#" * size)
                        except BlockingIOError:
                            break
            finally:
                os.close(filler)
        for end, (viewer, read_end) in viewers.items():
            with self.subTest(end=end):
                shows(self.server, viewer.window("rgb"),
                      lambda shot: min(shot[2][:3]) > 240 or None, timeout=60)
                status = viewer.escape() if end == "Escape" else viewer.close(end)
                self.assertEqual(status, 0)
                os.set_blocking(read_end, False)
                out = os.read(read_end, 65536).decode()
                self.assertRegex(out, rf"\A{re.escape(f'[{self.clip}]')}\n"
                                      r"(?:\rframe: \d{5}|#+)*\Z")
                self.assertIn("#", out)


class DisplayLost(ServerTestCase):
    """The display gone before Qt connects or while the viewer plays: one
    line that says so, status 1, never an abort."""

    def setUp(self):
        self.clip = self.path("img_%03d.png")
        for index in range(3):
            fixtures.write_picture(self.path(f"img_{index:03d}.png"),
                                   fixtures.panel_frame(32, 32, index), 96, 32)

    def test_gone_before_qt_connects(self):
        """A display that answers the viewer's question, then is gone: there
        is no display. The writer writes its clip without a window."""
        gone = GoneAfterOneConnection(self.server)
        self.addCleanup(gone.close)
        status, out, err = run([VIEW, self.clip], gone.env, self.work)
        self.assertEqual((status, out, err), (1, NO_DISPLAY, ""))
        gone = GoneAfterOneConnection(self.server)
        self.addCleanup(gone.close)
        status, out, err = run([programs.CLIP, self.path("img_000.png")], gone.env, self.work)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("\r00149\nend.\n"), repr(out[-20:]))

    def test_the_server_killed_while_playing(self):
        server = XServer()
        try:
            viewer = ViewerRun(server, self.clip, self.work, terminal=True)
            viewer.wait_for_counts(5)
        finally:
            server.process.kill()
            server.process.wait()
        self.assertEqual(viewer.wait(), 1)
        self.assertEqual(viewer.err, f"trimosa_view: display {server.name}: "
                                     "the connection to it was lost\n")

    def test_the_server_killed_while_the_writer_shows_its_picture(self):
        """The writer, its window shown, held at its next frame by a pipe
        that is full: the clip is given up, an earlier one kept."""
        server = XServer()
        with open(self.path("test.avi"), "wb") as f:
            f.write(b"an earlier clip")
        read_end, write_end = os.pipe()
        page = fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.write(write_end, b"-" * (page - len("\r00000")))
        try:
            writer = programs.Run([programs.CLIP, "img_000.png"], server.env, self.work,
                                  stdout=write_end)
            os.close(write_end)
            until(lambda: server.windows(writer.pid, "rgb"), 20, lambda: "no window rgb")
        finally:
            server.process.kill()
            server.process.wait()
        with os.fdopen(read_end, "rb") as progress:
            progress.read()
        self.assertEqual(writer.wait(), 1)
        self.assertEqual(writer.err, f"trimosa_clip: display {server.name}: "
                                     "the connection to it was lost\n")
        with open(self.path("test.avi"), "rb") as f:
            self.assertEqual(f.read(), b"an earlier clip")
        self.assertEqual(sorted(name for name in os.listdir(self.work) if "test" in name),
                         ["test.avi"])


class SessionBus(ServerTestCase):
    """Where the user's session has no D-Bus, neither program starts one (as
    libdbus would on an X display, with dbus-launch) nor writes under ~/.dbus;
    one that the session has is used."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fixtures.write_picture(cls.path(cls, "picture.png"), fixtures.panel_frame(32, 32, 0),
                               96, 32)

    def setUp(self):
        # A home of each test's own, with no session bus to be found.
        self.home = tempfile.mkdtemp(dir=self.work)
        self.env = dict(self.server.env, HOME=self.home)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            self.env.pop(name, None)

    def launched_bus(self):
        """The owner of the X selection that dbus-launch takes for the bus it
        starts on this display, or None."""
        from Xlib import display
        connection = display.Display(self.server.name)
        try:
            with open("/etc/machine-id") as f:
                machine = f.read().strip()
            user = pwd.getpwuid(os.getuid()).pw_name
            selection = connection.intern_atom(f"_DBUS_SESSION_BUS_SELECTION_{user}_{machine}")
            owner = connection.get_selection_owner(selection)
            return owner.id if owner else None
        finally:
            connection.close()

    def test_none_started(self):
        if not shutil.which("dbus-launch"):
            self.skipTest("without dbus-launch, libdbus starts no bus of its own")
        # with a home, and with none, where libdbus's own bus took seconds
        no_home = dict(self.env)
        del no_home["HOME"]
        for name, env in (("home", self.env), ("no home", no_home)):
            with self.subTest(name):
                viewer = ViewerRun(self.server, self.path("picture.png"), self.work, env=env)
                viewer.lay_out()
                self.assertEqual(viewer.escape(), 0)
                status, _, err = run([programs.CLIP, "picture.png"], env, self.work)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(os.listdir(self.home), [])
                self.assertIsNone(self.launched_bus())

    def test_the_sessions_own_is_used(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:dir={self.work}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(stop, bus, 5)
        self.addCleanup(bus.stdout.close)
        address = bus.stdout.readline().strip()
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address)
        viewer = ViewerRun(self.server, self.path("picture.png"), self.work, env=env)
        viewer.lay_out()

        def viewer_on_the_bus():
            names = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.ListNames"],
                                   capture_output=True, text=True, timeout=seconds(10)).stdout
            for name in re.findall(r'string "(:[0-9.]+)"', names):
                pid = subprocess.run(["dbus-send", f"--bus={address}", "--print-reply",
                                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                      f"string:{name}"],
                                     capture_output=True, text=True, timeout=seconds(10)).stdout
                if re.search(rf"uint32 {viewer.pid}\b", pid):
                    return True
            return False
        until(viewer_on_the_bus, 20, lambda: "the viewer is not on the session's bus")
        self.assertEqual(viewer.escape(), 0)
        self.assertEqual(os.listdir(self.home), [])


if __name__ == "__main__":
    unittest.main()
