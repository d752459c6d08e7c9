# SPDX-License-Identifier: MIT
"""A slow link to an X server, as over ssh -X: a proxy on a TCP port of
127.0.0.1 that holds what passes each way for a while before it passes it
on, and counts the round trips that its clients make, up to the first
window that one of them asks to have mapped."""

import queue
import socket
import struct
import threading
import time

from deadlines import seconds

# A request of the core protocol: MapWindow.
MAP_WINDOW = 8


class SlowLink:
    """The proxy, in front of an XServer of the tests', on a display number of
    its own: point DISPLAY at env's. Each chunk of bytes, either way, is held
    for delay seconds. A round trip counts each time a client sends again
    after it has been sent something: the requests that it sends together
    count once, however many there are. Close it once its clients have
    ended."""

    def __init__(self, server, delay):
        self.delay = delay
        self.socket_path = f"/tmp/.X11-unix/X{server.name.lstrip(':')}"
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(6100, 6999):
            try:
                self.listener.bind(("127.0.0.1", number))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free port for the proxy")
        self.listener.listen(16)
        port = self.listener.getsockname()[1]
        # A proxy passes on no file descriptors, as ssh's X forwarding passes
        # none, and Qt, which finds the X server's shared memory usable as
        # it is on this machine, would wait for ever for the one that comes
        # with a segment of it: Qt is told to do without, as it tells
        # itself over a link to another machine.
        self.env = dict(server.env, DISPLAY=f"127.0.0.1:{port - 6000}", QT_XCB_NO_MITSHM="1")
        self.lock = threading.Lock()
        self.round_trips = 0
        self.mapped = None  # (round trips, seconds from start) at the first MapWindow
        self.started = time.monotonic()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def start_counting(self):
        """Counts round trips and time from now."""
        with self.lock:
            self.round_trips = 0
            self.mapped = None
            self.started = time.monotonic()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:  # closed
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.socket_path)
            with self.lock:
                self.sockets += [client, upstream]
            link = _Connection()
            for source, sink, requests in ((client, upstream, True), (upstream, client, False)):
                held = queue.Queue()
                threading.Thread(target=self._read, args=(source, held, link, requests),
                                 daemon=True).start()
                threading.Thread(target=self._write, args=(sink, held, link, requests),
                                 daemon=True).start()

    def _read(self, source, held, link, requests):
        while True:
            try:
                chunk = source.recv(65536)
            except OSError:
                chunk = b""
            if requests and chunk:
                with self.lock:
                    if link.answered:
                        self.round_trips += 1
                        link.answered = False
                    if self.mapped is None and link.maps(chunk):
                        self.mapped = (self.round_trips, time.monotonic() - self.started)
            held.put((time.monotonic() + self.delay, chunk))
            if not chunk:
                return

    def _write(self, sink, held, link, requests):
        while True:
            due, chunk = held.get()
            time.sleep(max(0, due - time.monotonic()))
            if not chunk:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                sink.sendall(chunk)
            except OSError:
                return
            if not requests:
                with self.lock:
                    link.answered = True

    def wait_for_map(self, timeout=60):
        """(round trips, seconds) from start_counting to the first MapWindow
        request that a client sent through the link."""
        deadline = time.monotonic() + seconds(timeout)
        while time.monotonic() < deadline:
            with self.lock:
                if self.mapped is not None:
                    return self.mapped
            time.sleep(0.01)
        raise AssertionError("no window was mapped through the slow link")

    def close(self):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()


class _Connection:
    """What the proxy follows of one client's requests: their boundaries, to
    find the first MapWindow among them."""

    def __init__(self):
        self.answered = True  # the first bytes sent are the first round trip
        self.pending = b""
        self.set_up = False
        self.order = "<"

    def maps(self, chunk):
        """Whether the chunk holds a MapWindow request."""
        self.pending += chunk
        found = False
        while True:
            if not self.set_up:
                if len(self.pending) < 12:
                    return found
                self.order = "<" if self.pending[0:1] == b"l" else ">"
                name, data = struct.unpack_from(self.order + "HH", self.pending, 6)
                size = 12 + (name + 3) // 4 * 4 + (data + 3) // 4 * 4
                if len(self.pending) < size:
                    return found
                self.pending = self.pending[size:]
                self.set_up = True
                continue
            if len(self.pending) < 4:
                return found
            (units,) = struct.unpack_from(self.order + "H", self.pending, 2)
            if units == 0:  # BIG-REQUESTS: the length follows, in 32 bits
                if len(self.pending) < 8:
                    return found
                (units,) = struct.unpack_from(self.order + "I", self.pending, 4)
            size = 4 * units
            if size < 4 or len(self.pending) < size:
                return found
            found = found or self.pending[0] == MAP_WINDOW
            self.pending = self.pending[size:]
