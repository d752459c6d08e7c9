# SPDX-License-Identifier: MIT
"""Clips and pictures that no one made for these programs: each is played or
written, or refused with the programs' own message and one line on standard
error that says why, and none crashes, hangs or trips a sanitizer."""

import os
import random
import re
import resource
import shutil
import socket
import struct
import subprocess
import unittest
import zlib

import fixtures
from deadlines import until
from pictures import probe_clip, screenshot
from programs import (CANT_LOAD, CANT_LOAD_PICTURE, CLIP, NOT_A_CLIP, SANITIZED, VIEW,
                      ServerTestCase, run)
from viewer import ViewerRun
from xserver import MapWatch, without_display
from test_clip import CANT_WRITE, PROGRESS, ClipTestCase

MJPEG_420 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"]
MJPEG_444 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj444p"]
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p"]

PLAYS, EITHER = "plays", "either"  # either: plays, or is refused with the message

NOBODY = {"user": "nobody", "group": "nogroup", "extra_groups": []}


def reason(program, path):
    """The start of the program's line on standard error about path."""
    return f"trimosa_{program}: {path}: "


class Unplayable(ServerTestCase):
    """Whatever cannot be played gives the two lines on standard output,
    status 1 and no window, and its reason on standard error."""

    program = "view"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(cls.path(cls, "empty.avi"), "wb"):
            pass
        noise = bytes((i * 7919 + (i >> 3) * 104729) & 0xFF for i in range(64 * 1024))
        for name in ("noise.mp4", "odd [name] (1) here.avi", "unreadable.avi"):
            with open(cls.path(cls, name), "wb") as f:
                f.write(noise)
        os.mkdir(cls.path(cls, "folder"))
        # A Motion-JPEG AVI that holds a stream header but no frame.
        fixtures.test_pattern(cls.path(cls, "no-frames.avi"), 0, 96, 96, ["-c:v", "mjpeg"])
        # Frames 2 pixels wide: no room for three panels.
        fixtures.encode(cls.path(cls, "narrow.avi"), [bytes(2 * 96 * 3)] * 3, 2, 96)
        fixtures.ffmpeg("-f", "lavfi", "-i", "sine", "-t", "1", cls.path(cls, "sound.wav"))
        # A PNG's signature and header, then noise: no size can be read.
        # What a copy in progress leaves: an AVI cut to 200 bytes, a WebM to
        # 300, an MP4 with its index first to 200, inside that index.
        for name, codec, cut in (("whole.avi", ["-c:v", "mjpeg"], 200),
                                 ("whole.webm", ["-c:v", "libvpx"], 300),
                                 ("whole.mp4", ["-c:v", "libx264", "-movflags", "+faststart"], 200)):
            fixtures.test_pattern(cls.path(cls, name), 10, 96, 96, codec)
            with open(cls.path(cls, name), "rb") as f:
                head = f.read(cut)
            with open(cls.path(cls, "cut" + name.removeprefix("whole")), "wb") as f:
                f.write(head)
        fixtures.write_picture(cls.path(cls, "picture.png"), bytes(3 * 96 * 32), 96, 32)
        with open(cls.path(cls, "picture.png"), "rb") as f:
            head = f.read(33)
        with open(cls.path(cls, "broken.png"), "wb") as f:
            f.write(head + noise[:500])

    def test_inputs(self):
        # Unreadable to the user: run as nobody when the tests run as root,
        # who may read anything.
        os.chmod(self.path("unreadable.avi"), 0o600 if os.geteuid() == 0 else 0)
        os.chmod(self.work, 0o711)
        cases = {
            "missing.avi": "No such file or directory",
            # a name that FFmpeg would take for an address of a protocol "11"
            "11:45.avi": "No such file or directory",
            "empty.avi/clip.avi": "Not a directory",
            "unreadable.avi": "Permission denied",
            "folder": "Is a directory",
            "empty.avi": "empty, not a clip",
            "noise.mp4": NOT_A_CLIP,
            "cut.avi": NOT_A_CLIP,
            "cut.webm": NOT_A_CLIP,
            "cut.mp4": NOT_A_CLIP,
            "odd [name] (1) here.avi": NOT_A_CLIP,
            "sound.wav": "no video stream",
            "no-frames.avi": "no frame could be read",
            "narrow.avi": "frames 2 pixels wide: a clip needs at least 3 columns",
            "broken.png": "no frame size reported: its video cannot be decoded",
            # an image sequence's pattern that matches no file
            "shot_%03d.png": "No such file or directory",
        }
        # a network address where nothing listens: the port of a socket closed
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            cases[f"tcp://127.0.0.1:{closed.getsockname()[1]}"] = "Connection refused"
        for name, why in cases.items():
            with self.subTest(clip=name):
                clip = name if "://" in name else self.path(name)
                as_user = NOBODY if name == "unreadable.avi" and os.geteuid() == 0 else {}
                # Run from where nobody may run it: the build may lie in a
                # folder of root's alone.
                viewer = shutil.copy(VIEW, self.work) if as_user else VIEW
                watch = MapWatch(self.server)
                status, out, err = run([viewer, clip], self.server.env, self.work, **as_user)
                self.assertEqual(watch.stop(), [])
                self.assertEqual((status, out, err),
                                 (1, CANT_LOAD.format(clip), reason("view", clip) + why + "\n"))


class HostileClips(ServerTestCase):
    """The viewer on damaged and unusual clips, made here."""

    program = "view"

    @classmethod
    def make(cls, name, *args):
        fixtures.test_pattern(cls.path(cls, name), *args)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.expected = {}
        for sampling, codec in (("420", MJPEG_420), ("444", MJPEG_444)):
            whole = f"whole{sampling}.avi"
            cls.make(whole, 30, 192, 64, codec)
            with open(cls.path(cls, whole), "rb") as f:
                data = bytearray(f.read())
            # 600 bytes of noise in the middle of the clip, inside a frame
            middle = len(data) // 2
            data[middle:middle + 600] = random.Random(3).randbytes(600)
            with open(cls.path(cls, f"corrupt{sampling}.avi"), "wb") as f:
                f.write(data)
            cls.expected[f"corrupt{sampling}.avi"] = PLAYS
            # Two Motion-JPEG streams, 96x32 and 384x128, copied into one AVI
            # that reports the first one's size; every frame is shown at its
            # own size.
            cls.make(f"small{sampling}.avi", 10, 96, 32, codec)
            cls.make(f"large{sampling}.avi", 10, 384, 128, codec)
            for order, parts in (("grows", ("small", "large")), ("shrinks", ("large", "small"))):
                fixtures.concat(cls.path(cls, f"{order}{sampling}.avi"),
                                [cls.path(cls, part + sampling + ".avi") for part in parts])
                cls.expected[f"{order}{sampling}.avi"] = PLAYS
        # 4:4:4 clips whose headers and indexes mislead a reader that trusts
        # them, each to be played whole every loop: an index that gives
        # offsets from the start of the file, a main header that claims no
        # size or a huge one, and an OpenDML clip over 1 GiB, of frames padded
        # with zeros, whose second part only its second index tells.
        with open(cls.path(cls, "whole444.avi"), "rb") as f:
            data = f.read()
        for name, content in (("absolute444.avi", fixtures.with_absolute_index(data)),
                              ("0x0-444.avi", fixtures.with_main_header_size(data, 0, 0)),
                              ("huge444.avi", fixtures.with_main_header_size(data, 30000, 20000))):
            with open(cls.path(cls, name), "wb") as f:
                f.write(content)
        fixtures.padded_mjpeg(cls.path(cls, "opendml444.avi"), 40, 192, 64, 30 << 20)
        # Streams that change part-way: Motion-JPEG 4:4:4 then 4:2:0 in an
        # AVI without its first index, and two H.264
        # transport streams of two sizes joined.
        cls.make("spliced444.avi", 3, 480, 96, MJPEG_444)
        cls.make("spliced420.avi", 3, 480, 96, MJPEG_420)
        fixtures.concat(cls.path(cls, "spliced.avi"),
                        [cls.path(cls, part) for part in ("spliced444.avi", "spliced420.avi")])
        with open(cls.path(cls, "spliced.avi"), "r+b") as f:
            data = f.read()
            f.seek(data.rindex(b"idx1"))
            f.write(b"JUNK")
        joined = b""
        for width, height in ((576, 108), (192, 64)):
            part = f"h264-{width}.ts"
            cls.make(part, 10, width, height, H264)
            with open(cls.path(cls, part), "rb") as f:
                joined += f.read()
        with open(cls.path(cls, "two-sizes.ts"), "wb") as f:
            f.write(joined)
        # Sizes that only the frames tell (FFmpeg's parsers tell none for VP9
        # or MPEG-4 Part 2), and pictures of two sizes in one sequence.
        for name, codec in (("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime",
                                          "-cpu-used", "8"]),
                            ("mpeg4.avi", ["-c:v", "mpeg4", "-q:v", "2"])):
            parts = []
            for width, height in ((192, 64), (384, 128)):
                parts.append(cls.path(cls, f"{width}-{name}"))
                cls.make(parts[-1], 10, width, height, codec)
            fixtures.concat(cls.path(cls, "two-sizes-" + name), parts)
        for index, (width, height) in enumerate(((96, 32), (96, 32), (192, 64), (192, 64))):
            fixtures.write_picture(cls.path(cls, f"mixed_{index:03d}.png"),
                                   fixtures.panel_frame(width // 3, height, index), width, height)
        # One frame of thirty made zeros, which no decoder takes: the 29
        # others, every loop.
        with open(cls.path(cls, "whole420.avi"), "rb") as f:
            data = bytearray(f.read())
        start, length = fixtures.avi_chunk(data, 12)
        data[start:start + length] = bytes(length)
        with open(cls.path(cls, "undecodable-frame.avi"), "wb") as f:
            f.write(data)
        cls.whole_loops = ["corrupt420.avi", "corrupt444.avi", "whole444.avi", "absolute444.avi",
                           "0x0-444.avi", "huge444.avi", "opendml444.avi", "spliced.avi",
                           "two-sizes.ts", "two-sizes-vp9.webm", "two-sizes-mpeg4.avi",
                           "mixed_%03d.png", "undecodable-frame.avi"]
        for name in cls.whole_loops:
            cls.expected[name] = PLAYS
        cls.make("h264.mp4", 30, 192, 64, H264)
        cls.make("faststart.mp4", 30, 192, 64, H264 + ["-movflags", "+faststart"])
        # Cut short: an AVI loses its index, an MP4 its sample table or its
        # samples. Some still play, some cannot be opened; either will do.
        for whole in ("whole420.avi", "whole444.avi", "h264.mp4", "faststart.mp4"):
            with open(cls.path(cls, whole), "rb") as f:
                data = f.read()
            for percent in (10, 50, 90):
                cut = f"cut{percent}-{whole}"
                with open(cls.path(cls, cut), "wb") as f:
                    f.write(data[:len(data) * percent // 100])
                cls.expected[cut] = EITHER
        # Three panels of one pixel, one row.
        fixtures.encode(cls.path(cls, "3x1.avi"), [bytes(range(10, 100, 10))] * 5, 3, 1)
        cls.expected["3x1.avi"] = PLAYS
        # An image sequence, and a single picture given as the clip.
        for index in range(3):
            fixtures.write_picture(cls.path(cls, f"img_{index:03d}.png"),
                                   fixtures.panel_frame(32, 32, index), 96, 32)
        cls.expected["img_%03d.png"] = PLAYS
        cls.expected["img_001.png"] = PLAYS
        # Reported at one size, decoded at another from the first frame on:
        # a PNG sequence whose first picture does not decode (its header
        # claims 12x4), and AVIs whose headers claim another size than their
        # frames', the first 130 of which do not decode, more than FFmpeg
        # reads when it makes out the stream. clip: the frames' size
        cls.misreported = {"misreported_%03d.png": (192, 64), "480x2-of-480x1.avi": (480, 1),
                           "96x32-of-48x16.avi": (48, 16)}
        fixtures.write_file(cls.path(cls, "misreported_000.png"), fixtures.png_with_bad_data(12, 4))
        for index in range(1, 4):
            fixtures.write_picture(cls.path(cls, f"misreported_{index:03d}.png"),
                                   fixtures.panel_frame(64, 64, index), 192, 64)
        for name, codec in (("480x2-of-480x1.avi", MJPEG_420), ("96x32-of-48x16.avi",
                                                                 ["-c:v", "mpeg4", "-g", "1"])):
            (width, height), claimed = cls.misreported[name], name.partition("-")[0]
            cls.make(name, 140, width, height, codec)
            with open(cls.path(cls, name), "rb") as f:
                data = fixtures.with_stream_header_size(f.read(), *map(int, claimed.split("x")))
            for index in range(130):
                start, length = fixtures.avi_chunk(data, index)
                data[start:start + length] = bytes(length)
            fixtures.write_file(cls.path(cls, name), data)
        cls.make("h264.mkv", 30, 192, 64, H264)
        cls.make("vp8.webm", 30, 192, 64, ["-c:v", "libvpx"])
        cls.expected["h264.mkv"] = cls.expected["vp8.webm"] = PLAYS

    def test_each_plays_or_is_refused(self):
        names = sorted(self.expected)
        for batch in range(0, len(names), 8):
            # On a terminal, so that a viewer that plays is seen counting.
            viewers = {name: ViewerRun(self.server, self.path(name), self.work, terminal=True)
                       for name in names[batch:batch + 8]}
            for name, viewer in viewers.items():
                with self.subTest(clip=name):
                    clip = self.path(name)
                    until(lambda: not viewer.alive() or "\rframe: " in viewer.out, 60,
                          lambda: f"neither counts nor ends: {viewer.out[-200:]!r}")
                    if viewer.alive():
                        self.assertEqual(viewer.escape(), 0)
                        self.assertTrue(viewer.out.startswith(f"[{clip}]\n\rframe: 00000"),
                                        repr(viewer.out[:80]))
                        self.assertEqual(viewer.err, "")
                    else:
                        self.assertEqual(self.expected[name], EITHER)
                        self.assertEqual((viewer.wait(), viewer.out), (1, CANT_LOAD.format(clip)))
                        self.assertRegex(viewer.err, rf"\A{re.escape(reason('view', clip))}.+\n\Z")

    def test_every_frame_that_ffmpeg_reads_every_loop(self):
        """However the clip is read, each loop shows as many frames as FFmpeg
        decodes, in order, and the composite has the frames' size."""
        viewers = {name: ViewerRun(self.server, self.path(name), self.work, terminal=True)
                   for name in self.whole_loops}
        for name, viewer in viewers.items():
            with self.subTest(clip=name):
                frames, (width, height) = probe_clip(self.path(name))
                viewer.wait_for_counts(2 * frames + 2)
                enc = screenshot(self.server, viewer.window("enc"))
                self.assertEqual(viewer.escape(), 0)
                counts = viewer.counts()
                self.assertEqual(counts, [n % frames for n in range(len(counts))])
                # the composite is as high as the frames, with the window's tool
                # bar above it; not as high as a header may claim
                self.assertLess(enc[1], 4 * height, f"composite of {width}x{height} frames")


    def test_a_composite_of_the_frames_own_size(self):
        """The composite, and both windows, are sized from the frames as they
        are decoded, not from the size that the stream reports."""
        viewers = {name: ViewerRun(self.server, self.path(name), self.work, terminal=True)
                   for name in self.misreported}
        for name, viewer in viewers.items():
            with self.subTest(clip=name):
                width, height = self.misreported[name]
                self.assertNotEqual(probe_size(self.path(name)), (width, height))
                viewer.wait_for_counts(2)
                rgb, enc = viewer.lay_out()
                self.assertEqual(self.server.geometry(rgb)[2:], (width, height))
                self.assertEqual(self.server.geometry(enc)[2:], (width // 3, height))
                self.assertEqual(viewer.escape(), 0)


def probe_size(path):
    """The frame size that the stream reports, as ffprobe reads it."""
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=60, check=True)
    return tuple(int(side) for side in result.stdout.split()[0].split(","))


def huge_png_header():
    """A PNG whose header claims 100000 by 100000 pixels, with 1000 bytes of
    image data."""
    header = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + fixtures.png_chunk(b"IHDR", header)
            + fixtures.png_chunk(b"IDAT", zlib.compress(bytes(1000)))
            + fixtures.png_chunk(b"IEND", b""))


def with_orientation(jpeg, orientation):
    """A JPEG with an EXIF segment that holds only its orientation."""
    tiff = (b"II*\x00" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1,
                                                                 orientation, 0)
            + struct.pack("<I", 0))
    exif = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:]


# Instead of a clip size, what the writer refuses: the picture, which cannot
# be loaded, or the clip, which cannot be written, and why.
NOT_A_PICTURE = "not a picture that OpenCV can read"
MEMORY = "not enough memory to read and decode it"


def cannot_load(why):
    return ("load", why)


def cannot_write(why):
    return ("write", why)


class HostilePictures(ClipTestCase):
    """The writer on damaged and unusual pictures: a valid clip in the
    picture's size, or the message with an earlier clip left alone."""

    def make_pictures(self):
        """name: the size of the clip, or what is refused and why"""
        frame = fixtures.smooth_panel_frame(64, 48)
        good = {}
        for extension in ("png", "jpg"):
            fixtures.write_picture(self.where(f"good.{extension}"), frame, 192, 48)
            with open(self.where(f"good.{extension}"), "rb") as f:
                good[extension] = f.read()
        noise = random.Random(1).randbytes
        pictures = {
            # the PNG signature and header, then noise
            "corrupt.png": (good["png"][:33] + noise(len(good["png"]) - 33),
                            cannot_load(NOT_A_PICTURE)),
            "truncated.png": (good["png"][:len(good["png"]) // 2], cannot_load(NOT_A_PICTURE)),
            "corrupt.jpg": (good["jpg"][:2] + noise(len(good["jpg"]) - 2),
                            cannot_load(NOT_A_PICTURE)),
            # what the decoder cannot read of a cut JPEG it fills in
            "truncated.jpg": (good["jpg"][:len(good["jpg"]) // 2], (192, 48)),
            "huge.png": (huge_png_header(), cannot_load(NOT_A_PICTURE)),
            "empty.png": (b"", cannot_load("empty, not a picture")),
            # loads, but no decoder of FFmpeg's takes frames of its size
            "giant.png": (fixtures.flat_png(16384, 16384),
                          cannot_write("picture 16384x16384 is larger than FFmpeg takes")),
            # the JPEG encoder's widest, and one pixel more
            "widest.png": (fixtures.flat_png(65500, 2), (65500, 2)),
            "too_wide.png": (fixtures.flat_png(65501, 2), cannot_write(
                "picture 65501x2 is larger than the JPEG encoder takes (65500 pixels a side)")),
            # turned upright as picture viewers show it
            "turned.jpg": (with_orientation(good["jpg"], 6), (48, 192)),
        }
        for name, content in pictures.items():
            with open(self.where(name), "wb") as f:
                f.write(content[0])
        for name, pixel_format, size in (("deep.png", "rgb48be", (64, 48)),
                                         ("alpha.png", "rgba", (64, 48)),
                                         ("grey.png", "gray", (64, 48)),
                                         ("one.png", "rgb24", (1, 1))):
            fixtures.ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size[0]}x{size[1]}",
                            "-frames:v", "1", "-pix_fmt", pixel_format, self.where(name))
            pictures[name] = (None, size)
        return {name: size for name, (_, size) in pictures.items()}

    def where(self, name):
        return os.path.join(self.directory, name)

    def assertWrittenOrRefused(self, name, result, expected, previous):
        """The clip of that size written, or the earlier one kept with the
        Can't line and its reason."""
        status, out, err = result
        if expected[0] == "load":
            self.assertEqual((status, out, err), (1, CANT_LOAD_PICTURE.format(name),
                                                  reason("clip", name) + expected[1] + "\n"))
            self.assertUnchanged(previous)
        elif expected[0] == "write":
            self.assertEqual((status, out, err),
                             (1, CANT_WRITE, reason("clip", "test.avi") + expected[1] + "\n"))
            self.assertUnchanged(previous)
        else:
            self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
            self.assertEqual(probe_clip(previous), (150, expected))

    def test_each_is_written_or_refused(self):
        for name, expected in self.make_pictures().items():
            with self.subTest(picture=name):
                before = self.listing()
                previous = self.previous_clip()
                self.assertWrittenOrRefused(name, self.clip(name, timeout=30), expected, previous)
                self.assertEqual(self.listing(), sorted(set(before) | {"test.avi"}))

    def test_special_files(self):
        """A FIFO or a device is read once, and no further than a picture
        goes: a FIFO fed a picture gives its clip, one that never ends is
        refused and the writer does not hang."""
        fixtures.write_picture(self.where("good.png"), fixtures.smooth_panel_frame(64, 48),
                               192, 48)
        with open(self.where("noise"), "wb") as f:
            f.write(fixtures.noise(5000))
        os.mkdir(self.where("folder"))
        # name: (what feeds the FIFO of that name, or None for a file as it is;
        # size of the clip, or what is refused and why)
        empty = cannot_load("empty, not a picture")
        cases = {
            "picture.fifo": (self.where("good.png"), (192, 48)),
            "noise.fifo": (self.where("noise"), cannot_load(NOT_A_PICTURE)),
            "empty.fifo": ("/dev/null", empty),
            "endless.fifo": ("/dev/zero",
                             cannot_load("gives more than the 256 MiB read from a pipe or a device")),
            "/dev/null": (None, empty),
            "folder": (None, cannot_load("Is a directory")),
        }
        for name, (source, expected) in cases.items():
            with self.subTest(picture=name):
                previous = self.previous_clip()
                feeder = None
                if source:
                    os.mkfifo(self.where(name))
                    feeder = subprocess.Popen(["dd", f"if={source}", f"of={self.where(name)}",
                                               "bs=64k", "status=none"], stderr=subprocess.DEVNULL)
                try:
                    result = self.clip(name, timeout=30)
                finally:
                    if feeder:
                        feeder.kill()
                        feeder.wait()
                        os.unlink(self.where(name))
                self.assertWrittenOrRefused(name, result, expected, previous)

    def address_space_limit(self, limit):
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def least_address_space(self):
        """To within 8 MiB, the least address space in which the writer makes
        its clip of the picture given by path."""
        low, high = 0, 4 << 30
        self.assertEqual(self.clip("picture.png", preexec_fn=self.address_space_limit(high))[0], 0)
        while high - low > 8 << 20:
            middle = (low + high) // 2
            if self.clip("picture.png", preexec_fn=self.address_space_limit(middle))[0] == 0:
                high = middle
            else:
                low = middle
        os.unlink(self.where("test.avi"))
        return high

    @unittest.skipIf(SANITIZED, "AddressSanitizer's reservations exceed any such limit")
    def test_a_pipe_with_little_memory_to_spare(self):
        """A picture through a pipe, with 64 MiB more address space than the
        picture given by path needs: it is written, or, too large to decode in
        that, cannot be loaded; either way the writer does not abort."""
        with open(self.picture, "rb") as f:
            picture = f.read()
        limited = self.address_space_limit(self.least_address_space() + (64 << 20))
        # picture: size of the clip, or None when it cannot be loaded
        for name, content, size in (("picture.png", picture, (self.width, self.height)),
                                    ("8192x8192.png", fixtures.flat_png(8192, 8192), None)):
            with self.subTest(picture=name):
                previous = self.previous_clip()
                status, out, err = self.clip("/dev/stdin", input=content, preexec_fn=limited)
                if size is None:
                    self.assertEqual((status, out), (1, CANT_LOAD_PICTURE.format("/dev/stdin")))
                    self.assertIn(err, [reason("clip", "/dev/stdin") + why + "\n"
                                        for why in (NOT_A_PICTURE, MEMORY)])
                    self.assertUnchanged(previous)
                else:
                    self.assertEqual((status, out, err), (0, PROGRESS + "\nend.\n", ""))
                    self.assertEqual(probe_clip(previous), (150, size))
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])


class FileSystems(ClipTestCase):
    """The writer on a full file system and on a read-only one, each mounted
    for the run alone: the Can't line, and the system's reason."""

    def test_each_refuses_the_clip(self):
        mounted = os.path.join(self.directory, "mounted")
        os.mkdir(mounted)
        if not shutil.which("unshare") or subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs",
                 "trimosa", mounted], stderr=subprocess.DEVNULL, timeout=60).returncode != 0:
            self.skipTest("mounting a file system of its own needs root")
        # A picture of noise, whose clip takes far more than 64 KiB.
        script = 'mount -t tmpfs -o "$1" trimosa "$2" && cd "$2" && exec "$3" "$4"'
        for name, options, why in (("full", "size=64k", "No space left on device"),
                                   ("read-only", "ro", "Read-only file system")):
            with self.subTest(file_system=name):
                status, out, err = run(["unshare", "--mount", "--propagation", "private", "sh",
                                        "-c", script, "sh", options, mounted, CLIP, self.picture],
                                       without_display(self.server.env), self.directory)
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith(CANT_WRITE), repr(out[-40:]))
                self.assertEqual(err, reason("clip", "test.avi") + why + "\n")
                self.assertEqual(os.listdir(mounted), [])
