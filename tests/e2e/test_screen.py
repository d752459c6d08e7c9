"""Both programs on a full-HD screen: their windows wholly on it and apart,
pictures scaled down only when the windows cannot fit at full size."""

import os
import shutil
import subprocess
import time
import unittest

from Xlib import Xatom, display

import fixtures
from harness import (CLIP, MapWatch, ServerTestCase, ViewerRun, find_picture, find_picture_near,
                     overlap, run, seconds, stop)


def box_average(plane, width, height, factor):
    """A grey plane averaged over whole blocks of factor by factor pixels,
    rounded to nearest, as the library's area averaging does it."""
    area = factor * factor
    out = bytearray()
    for y in range(0, height - factor + 1, factor):
        columns = [sum(c) for c in zip(*(plane[(y + r) * width:(y + r + 1) * width]
                                         for r in range(factor)))]
        out += bytes((2 * sum(columns[x:x + factor]) + area) // (2 * area)
                     for x in range(0, width - factor + 1, factor))
    return bytes(out)


def scaled_composite(frame, b, c, factor):
    """The panel composite of a BGR frame, scaled down by a whole factor, as
    the screen shows it."""
    grey = frame[0::3]
    panels = [b"".join(grey[3 * b * y + p * b:3 * b * y + (p + 1) * b] for y in range(c))
              for p in range(3)]
    rgb = bytearray(3 * (b // factor) * (c // factor))
    for channel, plane in enumerate(panels):
        rgb[channel::3] = box_average(plane, b, c, factor)
    return b // factor, c // factor, bytes(rgb)


def scaled_frame(frame, width, height, factor):
    """A BGR frame scaled down by a whole factor, as the screen shows it."""
    rgb = bytearray(3 * (width // factor) * (height // factor))
    for channel in range(3):
        rgb[channel::3] = box_average(frame[2 - channel::3], width, height, factor)
    return width // factor, height // factor, bytes(rgb)


class FullHdScreen(ServerTestCase):
    program = "view"

    screen = (1920, 1080)

    def assertPlacedApart(self, *windows):
        width, height = self.screen
        places = [self.server.geometry(w) for w in windows]
        for x, y, w, h in places:
            self.assertTrue(x >= 0 and y >= 0 and x + w <= width and y + h <= height,
                            f"{places} not inside {self.screen}")
        if len(places) == 2:
            self.assertFalse(overlap(*places), f"{places} overlap")
        return places

    def test_three_full_hd_panels_are_scaled_to_fit(self):
        b, c = 1920, 1080
        frame = bytearray(subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             f"testsrc2=size={3 * b}x{c}", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
             "bgr24", "-"], capture_output=True, check=True, timeout=60).stdout)
        # Thin lines, every 7th column and 5th row, which a window that only
        # picks every third pixel would show in full or drop.
        row = 9 * b
        for y in range(c):
            frame[y * row:(y + 1) * row:21] = b"\xff" * len(range(0, row, 21))
            if y % 5 == 0:
                frame[y * row:(y + 1) * row:3] = b"\xff" * (3 * b)
        frame = bytes(frame)
        clip = self.path("panels.avi")
        fixtures.encode(clip, [frame] * 3, 3 * b, c)
        viewer = ViewerRun(self.server, clip, self.work, terminal=True)
        rgb, enc = viewer.lay_out()
        places = self.assertPlacedApart(rgb, enc)
        # 5760 columns in 1920: a third, in both windows
        self.assertEqual(places[0][2], 1920)
        self.assertLess(places[1][3], c // 2)
        shown = scaled_composite(frame, b, c, 3)
        self.assertIsNotNone(self.server.shows(enc, lambda s: find_picture_near(s, shown, 2)),
                             "enc shows no composite scaled by a third")
        shown = scaled_frame(frame, 3 * b, c, 3)
        self.assertIsNotNone(self.server.shows(rgb, lambda s: find_picture_near(s, shown, 2)),
                             "rgb shows no frame scaled by a third")
        viewer.wait_for_counts(6)
        self.assertEqual(viewer.escape(), 0)
        counts = viewer.counts()
        self.assertEqual(counts, [n % 3 for n in range(len(counts))])

    def test_a_clip_that_fits_is_shown_pixel_for_pixel(self):
        b, c = 320, 240
        frames = [fixtures.panel_frame(b, c, seed) for seed in range(3)]
        clip = self.path("fits.avi")
        fixtures.encode(clip, frames, 3 * b, c)
        viewer = ViewerRun(self.server, clip, self.work)
        rgb, enc = viewer.lay_out()
        self.assertPlacedApart(rgb, enc)
        def any_of(pictures):
            return lambda shot: next(filter(None, (find_picture(shot, p) for p in pictures)), None)
        self.assertIsNotNone(self.server.shows(
            rgb, any_of([fixtures.frame_picture(f, 3 * b, c) for f in frames])), "rgb shows no frame")
        self.assertIsNotNone(self.server.shows(
            enc, any_of([fixtures.composite_picture(f, b, c) for f in frames])),
            "enc shows no composite")
        self.assertEqual(viewer.escape(), 0)

    def test_the_writers_window_fits_a_large_picture(self):
        directory = self.path("writer")
        os.mkdir(directory)
        fixtures.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1",
                        "-update", "1", os.path.join(directory, "large.png"))
        watch = MapWatch(self.server)
        status, out, err = run([CLIP, "large.png"], self.server.env, directory)
        watch.stop()
        self.assertEqual((status, out.endswith("\nend.\n"), err), (0, True, ""))
        x, y, width, height = watch.geometry("rgb")
        self.assertTrue(x >= 0 and y >= 0 and x + width <= 1920 and y + height <= 1080,
                        (x, y, width, height))
        # the picture scaled to the screen's height, not an empty window
        self.assertGreater(height, 1000)


class UnderAWindowManager(ServerTestCase):
    """Openbox, with a panel along the top that takes 40 rows from the work
    area: both windows, frames included, inside what is left, and apart."""

    program = "view"

    screen = (1920, 1080)
    panel = 40

    @classmethod
    def setUpClass(cls):
        if not shutil.which("openbox"):
            raise unittest.SkipTest("openbox is not installed")
        super().setUpClass()
        cls.manager = subprocess.Popen(["openbox"], env=cls.server.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        cls.connection = display.Display(cls.server.name)
        try:
            cls.add_panel()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def add_panel(cls):
        root = cls.connection.screen().root
        deadline = time.monotonic() + seconds(20)
        # Openbox publishes the work area once it manages windows.
        while cls.work_area() is None:
            if time.monotonic() > deadline:
                raise RuntimeError("openbox did not start")
            time.sleep(0.05)
        screen = cls.connection.screen()
        dock = root.create_window(0, 0, cls.screen[0], cls.panel, 0, screen.root_depth,
                                  background_pixel=screen.white_pixel)
        dock.change_property(cls.atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                             [cls.atom("_NET_WM_WINDOW_TYPE_DOCK")])

        def set_struts():
            dock.change_property(cls.atom("_NET_WM_STRUT_PARTIAL"), Xatom.CARDINAL, 32,
                                 [0, 0, cls.panel, 0, 0, 0, 0, 0, 0, cls.screen[0] - 1, 0, 0])
            dock.change_property(cls.atom("_NET_WM_STRUT"), Xatom.CARDINAL, 32,
                                 [0, 0, cls.panel, 0])
            cls.connection.sync()
        # The struts are there before the panel is mapped, where a window
        # manager reads them as it takes the window on. Openbox, while still
        # starting, may let a panel mapped then go unmanaged, or take it on
        # without its struts: it is mapped again until it is managed, and its
        # struts set again.
        set_struts()
        dock.map()
        tries = 0
        while cls.work_area() != [0, cls.panel, cls.screen[0], cls.screen[1] - cls.panel]:
            if time.monotonic() > deadline:
                raise RuntimeError(f"no work area below the panel: {cls.work_area()}")
            tries += 1
            if tries % 10 == 0:
                if dock.id not in cls.clients():
                    dock.unmap()
                    dock.map()
                set_struts()
            time.sleep(0.05)

    @classmethod
    def clients(cls):
        found = cls.connection.screen().root.get_full_property(cls.atom("_NET_CLIENT_LIST"),
                                                                Xatom.WINDOW)
        return list(found.value) if found else []

    @classmethod
    def tearDownClass(cls):
        cls.connection.close()
        stop(cls.manager, 10)
        super().tearDownClass()

    @classmethod
    def atom(cls, name):
        return cls.connection.intern_atom(name)

    @classmethod
    def work_area(cls):
        found = cls.connection.screen().root.get_full_property(cls.atom("_NET_WORKAREA"),
                                                                Xatom.CARDINAL)
        return list(found.value[:4]) if found else None

    def framed(self, window):
        """The window with its frame: (x, y, width, height)."""
        x, y, width, height = self.server.geometry(window)
        target = self.connection.create_resource_object("window", int(window))
        extents = target.get_full_property(self.atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL)
        left, right, top, bottom = extents.value if extents else (0, 0, 0, 0)
        return x - left, y - top, width + left + right, height + top + bottom

    def test_windows_inside_the_work_area(self):
        clip = self.path("panels.avi")
        fixtures.test_pattern(clip, 3, 5760, 1080, fixtures.LOSSLESS)
        viewer = ViewerRun(self.server, clip, self.work)
        rgb, enc = viewer.lay_out()
        places = [self.framed(w) for w in (rgb, enc)]
        for x, y, width, height in places:
            self.assertTrue(x >= 0 and y >= self.panel and x + width <= self.screen[0]
                            and y + height <= self.screen[1], places)
        self.assertFalse(overlap(*places), places)
        self.assertEqual(viewer.escape(), 0)


if __name__ == "__main__":
    unittest.main()
