"""Clips and pictures that no one made for these programs: each is played or
written, or refused with the programs' own message, and none crashes, hangs,
trips a sanitizer or prints to standard error."""

import os
import random
import resource
import struct
import subprocess
import unittest
import zlib

import fixtures
from harness import (CANT_LOAD, CANT_LOAD_PICTURE, SANITIZED, ServerTestCase, ViewerRun,
                     probe_clip, until)
from test_clip import CANT_WRITE, PROGRESS, ClipTestCase

MJPEG_420 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"]  # read by FFmpeg
MJPEG_444 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj444p"]  # by the built-in reader
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p"]

PLAYS, EITHER = "plays", "either"  # either: plays, or is refused with the message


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
            # that reports the first one's size; the built-in reader returns
            # every frame at its own size.
            cls.make(f"small{sampling}.avi", 10, 96, 32, codec)
            cls.make(f"large{sampling}.avi", 10, 384, 128, codec)
            for order, parts in (("grows", ("small", "large")), ("shrinks", ("large", "small"))):
                listing = cls.path(cls, f"{order}{sampling}.txt")
                with open(listing, "w") as f:
                    f.writelines(f"file '{cls.path(cls, part + sampling + '.avi')}'\n"
                                 for part in parts)
                fixtures.ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy",
                                cls.path(cls, f"{order}{sampling}.avi"))
                cls.expected[f"{order}{sampling}.avi"] = PLAYS
        # 4:4:4 clips that the built-in reader misreads, each to be played
        # whole every loop: an index that gives offsets from the start of the
        # file, a main header that claims no size or a huge one, and an OpenDML
        # clip over 1 GiB, of frames padded with zeros, whose second part only
        # FFmpeg finds.
        with open(cls.path(cls, "whole444.avi"), "rb") as f:
            data = f.read()
        for name, content in (("absolute444.avi", fixtures.with_absolute_index(data)),
                              ("0x0-444.avi", fixtures.with_main_header_size(data, 0, 0)),
                              ("huge444.avi", fixtures.with_main_header_size(data, 30000, 20000))):
            with open(cls.path(cls, name), "wb") as f:
                f.write(content)
        fixtures.padded_mjpeg(cls.path(cls, "opendml444.avi"), 40, 192, 64, 30 << 20)
        # Streams that change part-way: Motion-JPEG 4:4:4 then 4:2:0 in an
        # AVI without its first index, which only FFmpeg reads, and two H.264
        # transport streams of two sizes joined.
        cls.make("spliced444.avi", 3, 480, 96, MJPEG_444)
        cls.make("spliced420.avi", 3, 480, 96, MJPEG_420)
        listing = cls.path(cls, "spliced.txt")
        with open(listing, "w") as f:
            f.writelines(f"file '{cls.path(cls, part)}'\n"
                         for part in ("spliced444.avi", "spliced420.avi"))
        fixtures.ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy",
                        cls.path(cls, "spliced.avi"))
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
        cls.whole_loops = ["corrupt420.avi", "corrupt444.avi", "whole444.avi", "absolute444.avi",
                           "0x0-444.avi", "huge444.avi", "opendml444.avi", "spliced.avi",
                           "two-sizes.ts"]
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
                    else:
                        self.assertEqual(self.expected[name], EITHER)
                        self.assertEqual((viewer.wait(), viewer.out), (1, CANT_LOAD.format(clip)))
                    self.assertEqual(viewer.err, "")

    def test_every_frame_that_ffmpeg_reads_every_loop(self):
        """However the clip is read, each loop shows as many frames as FFmpeg
        decodes, in order, and the composite has the frames' size."""
        viewers = {name: ViewerRun(self.server, self.path(name), self.work, terminal=True)
                   for name in self.whole_loops}
        for name, viewer in viewers.items():
            with self.subTest(clip=name):
                frames, (width, height) = probe_clip(self.path(name))
                viewer.wait_for_counts(2 * frames + 2)
                enc = self.server.screenshot(viewer.window("enc"))
                self.assertEqual(viewer.escape(), 0)
                counts = viewer.counts()
                self.assertEqual(counts, [n % frames for n in range(len(counts))])
                # the composite is as high as the frames, with the window's tool
                # bar above it; not as high as a header may claim
                self.assertLess(enc[1], 4 * height, f"composite of {width}x{height} frames")


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def huge_png_header():
    """A PNG whose header claims 100000 by 100000 pixels, with 1000 bytes of
    image data."""
    header = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(1000))) + png_chunk(b"IEND", b""))


def flat_png(width, height):
    """A white PNG of any size that compresses to almost nothing: one bit a
    pixel of grey."""
    row = b"\x00" + b"\xff" * ((width + 7) // 8)
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(row * height, 9)) + png_chunk(b"IEND", b""))


def with_orientation(jpeg, orientation):
    """A JPEG with an EXIF segment that holds only its orientation."""
    tiff = (b"II*\x00" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1,
                                                                 orientation, 0)
            + struct.pack("<I", 0))
    exif = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + jpeg[2:]


# Instead of a clip size: a picture too large for any clip that FFmpeg reads,
# or for the JPEG encoder.
TOO_LARGE = "too large"


class HostilePictures(ClipTestCase):
    """The writer on damaged and unusual pictures: a valid clip in the
    picture's size, or the message with an earlier clip left alone."""

    def make_pictures(self):
        """name: (content, size of the clip, TOO_LARGE, or None when it
        cannot load)"""
        frame = fixtures.smooth_panel_frame(64, 48)
        good = {}
        for extension in ("png", "jpg"):
            fixtures.write_picture(self.where(f"good.{extension}"), frame, 192, 48)
            with open(self.where(f"good.{extension}"), "rb") as f:
                good[extension] = f.read()
        noise = random.Random(1).randbytes
        pictures = {
            # the PNG signature and header, then noise
            "corrupt.png": (good["png"][:33] + noise(len(good["png"]) - 33), None),
            "truncated.png": (good["png"][:len(good["png"]) // 2], None),
            "corrupt.jpg": (good["jpg"][:2] + noise(len(good["jpg"]) - 2), None),
            # what the decoder cannot read of a cut JPEG it fills in
            "truncated.jpg": (good["jpg"][:len(good["jpg"]) // 2], (192, 48)),
            "huge.png": (huge_png_header(), None),
            # loads, but no decoder of FFmpeg's takes frames of its size
            "giant.png": (flat_png(16384, 16384), TOO_LARGE),
            # the JPEG encoder's widest, and one pixel more
            "widest.png": (flat_png(65500, 2), (65500, 2)),
            "too_wide.png": (flat_png(65501, 2), TOO_LARGE),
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

    def test_each_is_written_or_refused(self):
        for name, size in self.make_pictures().items():
            with self.subTest(picture=name):
                before = self.listing()
                previous = self.previous_clip()
                status, out, err = self.clip(name, timeout=30)
                self.assertEqual(err, "")
                if size is None:
                    self.assertEqual((status, out), (1, CANT_LOAD_PICTURE.format(name)))
                    self.assertUnchanged(previous)
                elif size == TOO_LARGE:
                    self.assertEqual((status, out), (1, CANT_WRITE))
                    self.assertUnchanged(previous)
                else:
                    self.assertEqual((status, out), (0, PROGRESS + "\nend.\n"))
                    self.assertEqual(probe_clip(previous), (150, size))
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
        # size of the clip, or None when it cannot load)
        cases = {
            "picture.fifo": (self.where("good.png"), (192, 48)),
            "noise.fifo": (self.where("noise"), None),
            "empty.fifo": ("/dev/null", None),
            "endless.fifo": ("/dev/zero", None),
            "/dev/null": (None, None),
            "folder": (None, None),
        }
        for name, (source, size) in cases.items():
            with self.subTest(picture=name):
                previous = self.previous_clip()
                feeder = None
                if source:
                    os.mkfifo(self.where(name))
                    feeder = subprocess.Popen(["dd", f"if={source}", f"of={self.where(name)}",
                                               "bs=64k", "status=none"], stderr=subprocess.DEVNULL)
                try:
                    status, out, err = self.clip(name, timeout=30)
                finally:
                    if feeder:
                        feeder.kill()
                        feeder.wait()
                        os.unlink(self.where(name))
                self.assertEqual(err, "")
                if size is None:
                    self.assertEqual((status, out), (1, CANT_LOAD_PICTURE.format(name)))
                    self.assertUnchanged(previous)
                else:
                    self.assertEqual((status, out), (0, PROGRESS + "\nend.\n"))
                    self.assertEqual(probe_clip(previous), (150, size))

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
                                    ("8192x8192.png", flat_png(8192, 8192), None)):
            with self.subTest(picture=name):
                previous = self.previous_clip()
                status, out, err = self.clip("/dev/stdin", input=content, preexec_fn=limited)
                self.assertEqual(err, "")
                if size is None:
                    self.assertEqual((status, out), (1, CANT_LOAD_PICTURE.format("/dev/stdin")))
                    self.assertUnchanged(previous)
                else:
                    self.assertEqual((status, out), (0, PROGRESS + "\nend.\n"))
                    self.assertEqual(probe_clip(previous), (150, size))
                self.assertEqual(self.listing(), ["picture.png", "test.avi"])
