# SPDX-License-Identifier: MIT
"""The virtual X server that the programs' windows are on, an Xvfb of each
test case's own, and the X requests that the tests make there: windows
found, placed and pinged, their frames measured, keys pressed, close
requests sent, and the windows mapped and key presses received watched as
they happen."""

import itertools
import os
import select
import socket
import subprocess
import threading
import time

from Xlib import X, display
from Xlib.error import XError
from Xlib.protocol import event

from deadlines import seconds, stop


def without_display(env):
    env = dict(env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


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

    def framed(self, window):
        """The window as the user sees it, with whatever frame a window
        manager has put around it, whether it says so or not: its ancestor
        just below the root window, border included, (x, y, width, height);
        the window itself when it has no frame."""
        connection = display.Display(self.name)
        try:
            root = connection.screen().root
            outer = connection.create_resource_object("window", int(window))
            while (parent := outer.query_tree().parent).id not in (root.id, X.NONE):
                outer = parent
            size = outer.get_geometry()
            origin = outer.translate_coords(root, 0, 0)
            border = size.border_width
            return (-origin.x - border, -origin.y - border, size.width + 2 * border,
                    size.height + 2 * border)
        finally:
            connection.close()

    def answers(self, window, timeout=20):
        """Waits until the program behind window has answered a ping
        (_NET_WM_PING, which OpenCV's Qt windows support): its event loop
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


class _RootEvents:
    """Events on the root window that mask selects, taken in by a thread of
    the watch's own until it is stopped."""

    def __init__(self, server, mask):
        self.connection = display.Display(server.name)
        self.connection.screen().root.change_attributes(event_mask=mask)
        self.connection.sync()
        self.wake, self.woken = os.pipe()
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _woken(self):
        """Waits for events or for the stop: whether it is the stop."""
        return self.wake in select.select([self.connection.fileno(), self.wake], [], [])[0]

    def _stop(self):
        os.write(self.woken, b"x")
        self.thread.join(seconds(20))
        self.connection.close()
        os.close(self.wake)
        os.close(self.woken)


class MapWatch(_RootEvents):
    """Records the names of the windows mapped on a server while it runs, and
    the last place and size (x, y, width, height) of each on the screen: stop
    once the programs watched have ended."""

    def __init__(self, server):
        self.mapped = []
        self.ids = {}
        self.places = {}
        super().__init__(server, X.SubstructureNotifyMask)

    def _take(self):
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
            if self._woken():
                # A round trip: every window that the server mapped before it
                # is among the events taken in.
                self.connection.sync()
                stopping = True

    def stop(self):
        self._stop()
        return self.mapped

    def geometry(self, name):
        """Where the window of that name last was, once stopped; None if it never moved."""
        return self.places.get(self.ids.get(name))


class MapRequests(_RootEvents):
    """Stands in for a window manager: takes each window that a program asks
    to have mapped, records what it asked for at that moment (its place and
    size, (x, y, width, height), and its WM_NORMAL_HINTS), maps it, and
    moves and resizes windows as they ask. Stop once the programs watched
    have ended."""

    def __init__(self, server):
        self.asked = {}
        super().__init__(server, X.SubstructureRedirectMask | X.SubstructureNotifyMask)

    def _take(self):
        while True:
            while self.connection.pending_events():
                happened = self.connection.next_event()
                try:
                    if happened.type == X.MapRequest:
                        window = happened.window
                        place = window.get_geometry()
                        self.asked[window.get_wm_name()] = (
                            (place.x, place.y, place.width, place.height),
                            window.get_wm_normal_hints())
                        window.map()
                    elif happened.type == X.ConfigureRequest:
                        fields = ("x", "y", "width", "height", "border_width", "sibling",
                                  "stack_mode")
                        asked = {name: getattr(happened, name) for bit, name in enumerate(fields)
                                 if happened.value_mask & (1 << bit)}
                        happened.window.configure(**asked)
                except XError:
                    pass  # a window gone meanwhile
            self.connection.flush()
            if self._woken():
                return

    def stop(self):
        self._stop()
        return self.asked


class MoveOnMap:
    """Moves the window of a name to a place as soon as the server maps it,
    as a compositor may move a window once it is shown: made before the
    program is started, waited for after."""

    def __init__(self, server, name, place):
        self.connection = display.Display(server.name)
        self.connection.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.connection.sync()
        self.name, self.place = name, place

    def wait(self, timeout=20):
        """Waits until the window has been mapped, and moves it; its id."""
        deadline = time.monotonic() + seconds(timeout)
        try:
            while True:
                if self.connection.pending_events():
                    happened = self.connection.next_event()
                    if happened.type != X.MapNotify:
                        continue
                    try:
                        if happened.window.get_wm_name() != self.name:
                            continue
                        happened.window.configure(x=self.place[0], y=self.place[1])
                        self.connection.sync()
                    except XError:  # gone meanwhile
                        continue
                    return happened.window.id
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no window {self.name} mapped")
                select.select([self.connection.fileno()], [], [], left)
        finally:
            self.connection.close()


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


class GoneAfterOneConnection:
    """An X display that forwards its first connection to a real server and
    then is gone, as a server is that ends after a program has asked it
    whether it answers: every later connection is refused."""

    def __init__(self, server):
        number = next(n for n in itertools.count(700)
                      if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        self.path = f"/tmp/.X11-unix/X{number}"
        self.name = f":{number}"
        self.env = dict(server.env, DISPLAY=self.name)
        self.upstream = "/tmp/.X11-unix/X" + server.name[1:]
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(1)
        threading.Thread(target=self._forward, daemon=True).start()

    def _forward(self):
        try:
            client, _ = self.listener.accept()
        except OSError:  # closed unused
            return
        finally:
            self.close()
        upstream = socket.socket(socket.AF_UNIX)
        upstream.connect(self.upstream)

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                sink.close()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)

    def close(self):
        self.listener.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
