# SPDX-License-Identifier: MIT
"""Runs the built programs for real: in windows on a private virtual X server,
with keys pressed by xdotool and pixels read back from screenshots.

Every wait is for a condition (a window mapped and answering, a count of
frames printed, a process ended), up to a deadline. TRIMOSA_TEST_TIME_SCALE
stretches every deadline, for slow machines and sanitized builds: 3 allows
three times as long."""

import itertools
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import tty
import unittest

from Xlib import X, display
from Xlib.error import XError
from Xlib.protocol import event

VIEW = os.environ.get("TRIMOSA_VIEW", "trimosa_view")
CLIP = os.environ.get("TRIMOSA_CLIP", "trimosa_clip")
# Built with AddressSanitizer, which reserves terabytes of address space.
SANITIZED = os.environ.get("TRIMOSA_SANITIZED") == "1"

CANT_LOAD_PICTURE = "[{0}] : Can't load .\n"
CANT_LOAD = "[{0}]\n" + CANT_LOAD_PICTURE
# The viewer's reason, on standard error, for what FFmpeg cannot open.
NOT_A_CLIP = "not a clip that FFmpeg can read"

TIME_SCALE = float(os.environ.get("TRIMOSA_TEST_TIME_SCALE") or 1)


def seconds(base):
    """A deadline's length: base seconds, stretched by TRIMOSA_TEST_TIME_SCALE."""
    return base * TIME_SCALE


def until(condition, timeout, failure, every=0.02):
    """Waits until condition() gives something true and returns it; raises
    AssertionError(failure()) if timeout seconds (stretched) pass first."""
    deadline = time.monotonic() + seconds(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(failure())
        time.sleep(every)


def stop(process, grace):
    """Asks a process to end, and kills it if it has not within grace seconds
    (stretched as every deadline is)."""
    process.terminate()
    try:
        process.wait(seconds(grace))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def without_display(env):
    env = dict(env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def closing(*descriptors):
    """Closes the given descriptors in the started program, as the shell's
    `2>&-` does."""
    def close():
        for descriptor in descriptors:
            os.close(descriptor)
    return close


def surroundings(server):
    """Environments and closed descriptors that users' shells, cron and ssh
    give: name -> (environment, descriptors closed, whether there is a display).
    None has XDG_RUNTIME_DIR, which Qt then warns about on standard error."""
    base = dict(server.env)
    base.pop("XDG_RUNTIME_DIR", None)
    stale = dict(base, WAYLAND_DISPLAY="wayland-99")
    return {
        "standard input closed": (base, (0,), True),
        "standard output closed": (base, (1,), True),
        "standard error closed": (base, (2,), True),
        "all three closed": (base, (0, 1, 2), True),
        "a stale Wayland display alone": (dict(without_display(base), WAYLAND_DISPLAY="wayland-99"),
                                          (), False),
        "Wayland asked for, stale": (dict(stale, QT_QPA_PLATFORM="wayland"), (), False),
        "Wayland asked for, no runtime folder": (dict(base, QT_QPA_PLATFORM="wayland",
                                                      WAYLAND_DISPLAY="wayland-0"), (), False),
        # Qt tries Wayland first in a Wayland session, then X.
        "a stale Wayland session beside X": (dict(stale, XDG_SESSION_TYPE="wayland"), (), True),
        "X asked for, with an option": (dict(base, QT_QPA_PLATFORM="xcb:nograb"), (), True),
        "a frame buffer asked for, none there": (dict(without_display(base),
                                                      QT_QPA_PLATFORM="linuxfb:fb=/dev/fb-none"),
                                                 (), False),
        "a graphics card asked for, none there": (dict(without_display(base),
                                                       QT_QPA_PLATFORM="eglfs"), (), False),
        **qt_core_elsewhere(base),
    }


_qt_core_copy = []


def qt_core_elsewhere(env):
    """The surroundings where Qt's core library is loaded from another folder,
    a copy of the viewer's in a folder of its own, removed when the tests end;
    Qt still looks for its plugins where it was built to. Nothing where the
    viewer loads no Qt."""
    linked = subprocess.run(["ldd", VIEW], capture_output=True, text=True).stdout
    found = re.search(r"^\s*libQt5Core\.so\.5 => (/\S+)", linked, re.MULTILINE)
    if not found:
        return {}
    if not _qt_core_copy:
        _qt_core_copy.append(tempfile.TemporaryDirectory(prefix="trimosa-qt-"))
        shutil.copy(found[1], _qt_core_copy[0].name)
    return {"Qt's core library loaded from another folder":
            (dict(env, LD_LIBRARY_PATH=_qt_core_copy[0].name), (), True)}


class XServer:
    """An Xvfb of its own, so that tests may run side by side."""

    def __init__(self, width=1600, height=1000):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + seconds(20)
        while not number.endswith(b"\n"):
            if not select.select([read_end], [], [], max(0, deadline - time.monotonic()))[0]:
                self.process.kill()
                raise RuntimeError("Xvfb did not start")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended at start")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()
        self.env = dict(without_display(os.environ), DISPLAY=self.name)

    def close(self):
        stop(self.process, 10)

    def xdotool(self, *args, timeout=20):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True,
                                text=True, timeout=seconds(timeout))
        return result.stdout.split()

    def windows(self, pid, name):
        return self.xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", f"^{name}$")

    def screenshot(self, window):
        """The window as seen on the screen: (width, height, RGB bytes)."""
        ppm = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=self.env,
                             capture_output=True, check=True, timeout=seconds(30)).stdout
        return parse_ppm(ppm)

    def geometry(self, window):
        """Where the window is on the screen and its size: (x, y, width, height)."""
        connection = display.Display(self.name)
        try:
            target = connection.create_resource_object("window", int(window))
            size = target.get_geometry()
            origin = target.translate_coords(connection.screen().root, 0, 0)
            return -origin.x, -origin.y, size.width, size.height
        finally:
            connection.close()

    def shows(self, window, look, timeout=20):
        """Takes screenshots of window until look(screenshot) finds what it
        looks for, and returns that; None if it is not there by the deadline.
        A window shows its content a moment after it is mapped or moved."""
        deadline = time.monotonic() + seconds(timeout)
        while True:
            try:
                found = look(self.screenshot(window))
            except subprocess.CalledProcessError:  # not on the screen (yet)
                found = None
            if found is not None or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def answers(self, window, timeout=20):
        """Waits until the program behind window has answered a ping
        (_NET_WM_PING, which the library's windows support): its event loop
        has then taken in every event that reached the window before the ping,
        such as its mapping, a move or keys. A ping that arrives while the
        window is first mapped can be missed, so it is sent again until it is
        answered."""
        connection = display.Display(self.name)
        try:
            root = connection.screen().root
            root.change_attributes(event_mask=X.StructureNotifyMask)
            protocols = connection.intern_atom("WM_PROTOCOLS")
            ping = connection.intern_atom("_NET_WM_PING")
            target = connection.create_resource_object("window", int(window))
            token = next(_ping_tokens)
            deadline = time.monotonic() + seconds(timeout)
            while time.monotonic() < deadline:
                target.send_event(event.ClientMessage(
                    window=target, client_type=protocols,
                    data=(32, [ping, token, int(window), 0, 0])), event_mask=X.NoEventMask)
                connection.flush()
                resend = min(deadline, time.monotonic() + seconds(0.5))
                while time.monotonic() < resend:
                    if not connection.pending_events():
                        select.select([connection.fileno()], [], [],
                                      max(0, resend - time.monotonic()))
                        continue
                    reply = connection.next_event()
                    if (reply.type == X.ClientMessage and reply.client_type == protocols
                            and reply.data[1][0] == ping and reply.data[1][1] == token):
                        return
            raise AssertionError(f"window {window} does not answer")
        finally:
            connection.close()

    def move(self, window, x, y):
        self.xdotool("windowmove", "--sync", str(window), str(x), str(y))

    def press(self, window, key):
        self.xdotool("windowfocus", "--sync", str(window), "key", key)

    def close_window(self, window):
        """Asks the window to close, as a window manager's close button does."""
        connection = display.Display(self.name)
        try:
            target = connection.create_resource_object("window", int(window))
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            target.send_event(event.ClientMessage(window=target, client_type=protocols,
                                                  data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                              event_mask=X.NoEventMask)
            # A round trip, not a flush: a connection closed straight after
            # a flush has been seen to lose the request it had sent.
            connection.sync()
        finally:
            connection.close()


def overlap(a, b):
    """Whether two rectangles (x, y, width, height) share a pixel."""
    return (a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3]
            and b[1] < a[1] + a[3])


_ping_tokens = itertools.count(1)


class MapWatch:
    """Records the names of the windows mapped on a server while it runs, and
    the last place and size (x, y, width, height) of each on the screen: stop
    once the programs watched have ended."""

    def __init__(self, server):
        self.connection = display.Display(server.name)
        root = self.connection.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.connection.sync()
        self.mapped = []
        self.ids = {}
        self.places = {}
        self.wake, self.woken = os.pipe()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        stopping = False
        while True:
            while self.connection.pending_events():
                happened = self.connection.next_event()
                if happened.type == X.MapNotify:
                    try:
                        name = happened.window.get_wm_name()
                    except XError:
                        name = None
                    self.mapped.append(name or str(happened.window.id))
                    self.ids[name] = happened.window.id
                elif happened.type == X.ConfigureNotify:
                    self.places[happened.window.id] = (happened.x, happened.y, happened.width,
                                                       happened.height)
            if stopping:
                return
            ready = select.select([self.connection.fileno(), self.wake], [], [])[0]
            if self.wake in ready:
                # A round trip: every window that the server mapped before it
                # is among the events taken in.
                self.connection.sync()
                stopping = True

    def stop(self):
        os.write(self.woken, b"x")
        self.thread.join(seconds(20))
        self.connection.close()
        os.close(self.wake)
        os.close(self.woken)
        return self.mapped

    def geometry(self, name):
        """Where the window of that name last was, once stopped; None if it never moved."""
        return self.places.get(self.ids.get(name))


class KeyWatch:
    """Counts the key presses that reach a window, as the program behind it
    receives them."""

    def __init__(self, server, window):
        self.connection = display.Display(server.name)
        target = self.connection.create_resource_object("window", int(window))
        target.change_attributes(event_mask=X.KeyPressMask)
        self.connection.sync()
        self.presses = 0

    def wait_for(self, count, timeout=20):
        """Waits until count key presses have reached the window."""
        deadline = time.monotonic() + seconds(timeout)
        while self.presses < count:
            if self.connection.pending_events():
                if self.connection.next_event().type == X.KeyPress:
                    self.presses += 1
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.presses} of {count} key presses arrived")
            select.select([self.connection.fileno()], [], [], left)

    def close(self):
        self.connection.close()


def parse_ppm(data):
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + 3 * width * height]
    return width, height, pixels


def find_picture(shot, picture):
    """Where picture (width, height, RGB bytes) appears unchanged in shot, or None."""
    shot_width, shot_height, shot_pixels = shot
    width, height, pixels = picture
    row_bytes = 3 * width
    first = pixels[:row_bytes]
    stride = 3 * shot_width
    for y in range(shot_height - height + 1):
        row = shot_pixels[y * stride:(y + 1) * stride]
        at = row.find(first)
        while at >= 0:
            if at % 3 == 0 and all(
                    shot_pixels[(y + r) * stride + at:(y + r) * stride + at + row_bytes]
                    == pixels[r * row_bytes:(r + 1) * row_bytes] for r in range(1, height)):
                return at // 3, y
            at = row.find(first, at + 1)
    return None


def find_picture_near(shot, picture, tolerance):
    """Where a lossy copy of picture appears in shot, centred across it as the
    library's windows show it: the place whose mean difference from picture,
    per channel, is least and at most tolerance; or None."""
    shot_width, shot_height, shot_pixels = shot
    width, height, pixels = picture
    if width > shot_width or height > shot_height:
        return None
    centre = (shot_width - width) // 2
    samples = [(x, y) for y in range(0, height, 3) for x in range(0, width, 3)]

    def difference(left, top):
        total = 0
        for x, y in samples:
            at = 3 * ((top + y) * shot_width + left + x)
            want = 3 * (y * width + x)
            total += sum(abs(shot_pixels[at + i] - pixels[want + i]) for i in range(3))
        return total / (3 * len(samples))

    places = [(x, y) for y in range(shot_height - height + 1)
              for x in range(max(0, centre - 2), min(shot_width - width, centre + 2) + 1)]
    best = min(places, key=lambda place: difference(*place))
    return best if difference(*best) <= tolerance else None


def probe_clip(path):
    """The number of frames in a clip and their size, as ffprobe reads them."""
    result = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames,width,height",
                             "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    # A transport stream's stream is listed again under its program.
    width, height, frames = result.stdout.split()[0].split(",")
    return int(frames), (int(width), int(height))


_started = []


def end_started():
    """Ends every program started that is still running: SIGTERM, then SIGKILL
    if it does not end."""
    while _started:
        _started.pop().end()


class Run:
    """A program started in a directory. Standard error goes to an anonymous
    file; so does standard output, or to a terminal when asked, where the
    program flushes every message as it writes it. The test's cleanup ends it
    if it is still running (see ServerTestCase)."""

    def __init__(self, args, env, cwd, terminal=False, preexec_fn=None):
        self.stderr_file = tempfile.TemporaryFile()
        self.terminal = terminal
        if terminal:
            self.master, out = pty.openpty()
            tty.setraw(out)  # no newline translation
            self.received = bytearray()
            self.reader = threading.Thread(target=self._read, daemon=True)
        else:
            self.stdout_file = out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=self.stderr_file,
                                        preexec_fn=preexec_fn)
        _started.append(self)
        if terminal:
            os.close(out)
            self.reader.start()
        self.pid = self.process.pid

    def __del__(self):
        self.stderr_file.close()
        if hasattr(self, "stdout_file"):
            self.stdout_file.close()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the program has ended
                break
            if not chunk:
                break
            self.received += chunk

    def wait(self, timeout=30):
        try:
            status = self.process.wait(seconds(timeout))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._finish()
            raise
        self._finish()
        return status

    def _finish(self):
        if self.terminal:
            self.reader.join(seconds(10))
            os.close(self.master)
            self.terminal = False

    def end(self):
        """Ends the program if it is still running."""
        if self.alive():
            stop(self.process, 5)
        self.process.wait()
        self._finish()

    def alive(self):
        return self.process.poll() is None

    @staticmethod
    def _text(data):
        return data.decode("utf-8", "replace")

    @property
    def out(self):
        if hasattr(self, "received"):
            return self._text(bytes(self.received))
        self.stdout_file.seek(0)
        return self._text(self.stdout_file.read())

    @property
    def err(self):
        self.stderr_file.seek(0)
        return self._text(self.stderr_file.read())


def run(args, env, cwd, timeout=60, **options):
    """Runs a program to its end: (status, stdout, stderr). Further options go
    to subprocess.run; standard input is empty unless input gives its bytes,
    through a pipe."""
    if "input" not in options:
        options["stdin"] = subprocess.DEVNULL
    result = subprocess.run(args, env=env, cwd=cwd, capture_output=True,
                            timeout=seconds(timeout), **options)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


class ViewerRun(Run):
    """The viewer on one clip, with its two windows found where it placed them."""

    def __init__(self, server, clip, cwd, terminal=False, env=None, preexec_fn=None):
        super().__init__([VIEW, clip], server.env if env is None else env, cwd, terminal,
                         preexec_fn)
        self.server = server

    def window(self, name, timeout=20):
        """The viewer's window of that name once it shows its first picture:
        mapped, and the viewer has answered a ping sent after the mapping.
        The viewer makes its windows just before it shows its first pictures
        in them and takes in window events only in its key wait, which
        follows the show: a window that answers has been given its picture,
        and has taken in its mapping."""
        def found():
            if not self.alive():
                raise AssertionError(f"the viewer ended: {self.out!r} {self.err!r}")
            return self.server.windows(self.pid, name)
        window = until(found, timeout, lambda: f"no window {name}", every=0.05)[0]
        self.server.answers(window, timeout)
        return window

    def lay_out(self):
        """Both windows, once the viewer has moved them apart. What they show
        is there a moment later (XServer.shows)."""
        rgb, enc = self.window("rgb"), self.window("enc")
        until(lambda: not overlap(self.server.geometry(rgb), self.server.geometry(enc)), 20,
              lambda: "the windows overlap", every=0.05)
        return rgb, enc

    def _until_ended(self, act, what):
        """Does act once, and waits for the viewer to end: a viewer that
        would need it done a second time has lost it."""
        act()
        try:
            return self.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the viewer did not end on one {what}") from None

    def close(self, name):
        """Closes a window as the window manager's close button does."""
        return self._until_ended(lambda: self.server.close_window(self.window(name)),
                                 f"close request to {name}")

    def escape(self, key="Escape"):
        """Presses Esc (or the key given) once in window rgb."""
        return self._until_ended(lambda: self.server.press(self.window("rgb"), key), key)

    def counts(self):
        """The progress line's counts so far, after the opening line."""
        progress = self.out.partition("\n")[2]
        assert progress.startswith("\r") or not progress, repr(self.out[:200])
        lines = progress[1:].split("\r") if progress else []
        if lines and self.alive() and not re.fullmatch(r"frame: \d{5,}", lines[-1]):
            lines.pop()  # still on its way
        return [int(line.removeprefix("frame: ")) for line in lines]

    def wait_for_counts(self, count, timeout=60):
        """On a terminal: waits until the progress line has counted count frames."""
        def counted():
            if len(self.counts()) >= count:
                return True
            if not self.alive():
                raise AssertionError(f"the viewer ended: {self.out[-200:]!r} {self.err!r}")
            return False
        until(counted, timeout, lambda: f"{len(self.counts())} of {count} frames: "
              f"{self.out[-200:]!r}", every=0.05)


class ServerTestCase(unittest.TestCase):
    """A test case with an X server and a working directory of its own. Every
    program that a test starts and leaves running is ended by its cleanup,
    whether the test passes or fails."""

    screen = (1600, 1000)

    @classmethod
    def setUpClass(cls):
        cls.server = XServer(*cls.screen)
        cls.work = tempfile.mkdtemp(prefix="trimosa-e2e-")

    @classmethod
    def tearDownClass(cls):
        end_started()
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def run(self, result=None):
        self.addCleanup(end_started)
        return super().run(result)

    def path(self, name):
        return os.path.join(self.work, name)
