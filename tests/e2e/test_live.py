# SPDX-License-Identifier: MIT
"""The viewer on live network streams, sent by ffmpeg at their own rate: it
keeps up with them, however much faster than its 25 frames a second they
come, and stays answering through drop-outs, reopenings and name look-ups
that do not come back."""

import ctypes
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

import fixtures
import programs
from deadlines import seconds, stop, until
from pictures import screenshot
from programs import CANT_LOAD, ServerTestCase, run
from viewer import ViewerRun, longest_unanswered

# Each frame carries its number in 16 blocks, 16 pixels wide, across a grey
# frame 256x48: white for a bit that is set, black for one that is not,
# lowest bit first.
WIDTH, HEIGHT, BITS = 256, 48, 16
NUMBERED = (f"color=black:size={WIDTH}x{HEIGHT}:rate={{rate}},format=yuv420p,"
            "geq=lum='if(bitand(floor(N/pow(2\\,floor(X/16)))\\,1)\\,235\\,16)':cb=128:cr=128")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def frame_number(shot):
    """The number drawn into the frame that a screenshot of window rgb shows."""
    width, _, pixels = shot
    row = 3 * width * (HEIGHT // 2)
    return sum((pixels[row + 3 * (16 * bit + 8) + 1] > 128) << bit for bit in range(BITS))


class Sender:
    """ffmpeg sending numbered frames at their rate (-re) as MPEG-TS to an
    address, with the number of the latest frame sent read from its
    progress as it goes."""

    def __init__(self, address, rate, key_every):
        self.rate = rate
        self.latest = None  # (time, frame number)
        self.process = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1",
             "-stats_period", "0.05", "-re", "-f", "lavfi", "-i", NUMBERED.format(rate=rate),
             "-c:v", "mpeg2video", "-q:v", "2", "-g", str(key_every), "-flags", "+low_delay",
             "-flush_packets", "1",
             "-f", "mpegts", address],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.process.stdout:
            if line.startswith(b"frame="):
                self.latest = time.monotonic(), int(line[6:])

    def sent(self):
        """The number of the latest frame sent by now, from the latest
        progress report and the frames that the rate has added since."""
        at, number = self.latest
        return number + int((time.monotonic() - at) * self.rate)

    def end(self):
        stop(self.process, 5)
        self.process.stdout.close()


class Relay:
    """Passes UDP datagrams from one port of 127.0.0.1 to another, and drops
    them while paused: a stream's drop-out."""

    def __init__(self, to_port):
        self.inbound = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inbound.bind(("127.0.0.1", 0))
        self.inbound.settimeout(0.2)
        self.port = self.inbound.getsockname()[1]
        self.to = ("127.0.0.1", to_port)
        self.paused = False
        self.running = True
        self.thread = threading.Thread(target=self._pass, daemon=True)
        self.thread.start()

    def _pass(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as outbound:
            while self.running:
                try:
                    datagram = self.inbound.recv(65536)
                except socket.timeout:
                    continue
                if not self.paused:
                    outbound.sendto(datagram, self.to)

    def end(self):
        self.running = False
        self.thread.join()
        self.inbound.close()


class LiveStreams(ServerTestCase):
    """Streams of 30 and 50 frames a second by UDP and TCP, played at once:
    after a minute, the frame on show is within 0.2 s of the latest sent,
    and the stream has never been opened again."""

    program = "view"

    def test_shown_live(self):
        runs = {}
        try:
            for protocol in ("udp", "tcp"):
                for rate in (30, 50):
                    port = free_port(socket.SOCK_DGRAM if protocol == "udp" else socket.SOCK_STREAM)
                    address = f"{protocol}://127.0.0.1:{port}"
                    # ffmpeg listens for the viewer by TCP, and sends to it by UDP.
                    sender = Sender(address + ("?pkt_size=1316" if protocol == "udp"
                                               else "?listen=1"), rate, rate)
                    if protocol == "tcp":
                        time.sleep(0.5)  # listening
                    runs[protocol, rate] = sender, ViewerRun(self.server, address, self.work,
                                                             terminal=True)
            windows = {case: viewer.lay_out()[0] for case, (_, viewer) in runs.items()}
            started = time.monotonic()
            # Each frame where no other window covers it, once the windows
            # are the user's to move.
            time.sleep(seconds(2))
            for row, window in enumerate(windows.values()):
                self.server.move(window, 600, 200 + 100 * row)
            while time.monotonic() - started < 60:
                time.sleep(1)
            for case, (sender, viewer) in runs.items():
                with self.subTest(stream=case):
                    protocol, rate = case
                    for _ in range(5):
                        sent = sender.sent()
                        shown = frame_number(screenshot(self.server, windows[case]))
                        # As far behind as 0.2 s allow, stretched as the
                        # deadlines are for the slower sanitized programs.
                        self.assertLessEqual(sent - shown, seconds(0.2) * rate,
                                             f"{sent} sent, {shown} shown")
                        time.sleep(0.3)
                    self.assertEqual(viewer.escape(), 0)
                    counts = viewer.counts()
                    # at least 20 frames a second shown, counted on from 00000
                    self.assertGreater(len(counts), 20 * 60)
                    self.assertEqual(counts, list(range(len(counts))))
                    self.assertEqual(viewer.err, "")
        finally:
            for sender, _ in runs.values():
                sender.end()


class PacedSender:
    """Numbered frames sent by UDP as MPEG-TS, each at its time on this
    machine's clock, with time stamps that run slower than that clock by
    the factor given: a source whose clock is slow, as a camera's may be."""

    def __init__(self, port, rate, clock, seconds):
        self.rate = rate
        stream = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
             "-i", NUMBERED.format(rate=rate) + f",settb=1/90000,setpts={clock}*PTS",
             "-frames:v", str(seconds * rate), "-vsync", "passthrough",
             "-c:v", "libx264", "-tune", "zerolatency", "-g", str(rate), "-f", "mpegts", "-"],
            capture_output=True, check=True, timeout=120).stdout
        # Each frame's transport packets: from one that starts a unit of the
        # video's (ffmpeg's PID 0x100) to the next.
        self.frames = [[]]
        for at in range(0, len(stream), 188):
            packet = stream[at:at + 188]
            if ((packet[1] & 0x1f) << 8 | packet[2]) == 0x100 and packet[1] & 0x40 and self.frames[-1]:
                self.frames.append([])
            self.frames[-1].append(packet)
        self.latest = -1
        self.running = True
        self.thread = threading.Thread(target=self._send, args=(port,), daemon=True)
        self.thread.start()

    def _send(self, port):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            started = time.monotonic()
            for number, packets in enumerate(self.frames):
                time.sleep(max(0, started + number / self.rate - time.monotonic()))
                if not self.running:
                    return
                for at in range(0, len(packets), 7):
                    out.sendto(b"".join(packets[at:at + 7]), ("127.0.0.1", port))
                self.latest = number

    def end(self):
        self.running = False
        self.thread.join()


class SlowSourceClock(ServerTestCase):
    """A live stream whose time stamps run 3 % slower than this machine's
    clock: the frames that come on time are not passed over as late, and
    the frame on show stays within 0.2 s of the latest sent throughout."""

    program = "view"

    def test_kept_up_with(self):
        rate = 30
        port = free_port(socket.SOCK_DGRAM)
        sender = PacedSender(port, rate, 0.97, 30)
        try:
            viewer = ViewerRun(self.server, f"udp://127.0.0.1:{port}", self.work, terminal=True)
            window = viewer.lay_out()[0]
            self.server.move(window, 600, 200)
            viewer.wait_for_counts(25)
            # Against time stamps 3 % slow, a frame is 50 ms later than the
            # first on time within 1.7 s: every screenshot for 9 s.
            behind = []
            end = time.monotonic() + 9
            while time.monotonic() < end:
                sent = sender.latest
                behind.append(sent - frame_number(screenshot(self.server, window)))
            self.assertLessEqual(max(behind), seconds(0.2) * rate, f"frames behind: {behind}")
            self.assertEqual(viewer.escape(), 0)
            self.assertEqual(viewer.err, "")
        finally:
            sender.end()


class Fetched(ServerTestCase):
    """A clip fetched over http, whose length the server tells, is a file,
    not a live stream: every frame of it is shown, every loop, however much
    faster than 25 a second its frames are."""

    program = "view"

    def test_every_frame_every_loop(self):
        fixtures.test_pattern(self.path("fast.mp4"), 30, 192, 64,
                              ["-c:v", "libx264", "-pix_fmt", "yuv420p"], rate=50)
        port = free_port(socket.SOCK_STREAM)
        server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                                   "--directory", self.work, str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def listening():
                with socket.socket() as probe:
                    return probe.connect_ex(("127.0.0.1", port)) == 0
            until(listening, 20, lambda: "the http server does not listen")
            viewer = ViewerRun(self.server, f"http://127.0.0.1:{port}/fast.mp4", self.work,
                               terminal=True)
            viewer.wait_for_counts(65)
            self.assertEqual(viewer.escape(), 0)
        finally:
            stop(server, 5)
        counts = viewer.counts()
        self.assertEqual(counts, [n % 30 for n in range(len(counts))])


class DropOuts(ServerTestCase):
    """A UDP stream of 25 frames a second that drops out for 3 s, with a key
    frame every 4 s or every 10 s: the viewer answers within 1.5 s
    throughout, plays the stream again from 00000 once it comes back, and
    ends within 1.5 s of Esc or a close request in a drop-out."""

    program = "view"

    def test_answering_through_a_drop_out(self):
        rate = 25
        runs = {}
        try:
            for key_seconds in (4, 10):
                port = free_port(socket.SOCK_DGRAM)
                relay = Relay(port)
                sender = Sender(f"udp://127.0.0.1:{relay.port}?pkt_size=1316", rate,
                                key_seconds * rate)
                viewer = ViewerRun(self.server, f"udp://127.0.0.1:{port}", self.work, terminal=True)
                runs[key_seconds] = sender, relay, viewer
            windows = {case: viewer.lay_out()[0] for case, (_, _, viewer) in runs.items()}
            for _, _, viewer in runs.values():
                viewer.wait_for_counts(25)
            # A second or two after the first key frame: the stream comes
            # back seconds before the next one, which its opening waits for.
            for sender, relay, _ in runs.values():
                relay.paused = True
            dropped = time.monotonic()
            stalled = {case: len(viewer.counts()) for case, (_, _, viewer) in runs.items()}
            unanswered = {}
            watches = [threading.Thread(target=lambda case=case: unanswered.__setitem__(
                case, longest_unanswered(self.server, windows[case], 3 + case + 2)))
                for case in runs]
            for watch in watches:
                watch.start()
            while time.monotonic() - dropped < 3:
                time.sleep(0.1)
            for _, relay, _ in runs.values():
                relay.paused = False
            for watch in watches:
                watch.join()
            for case, (sender, relay, viewer) in runs.items():
                with self.subTest(key_frame_every=case):
                    self.assertLess(unanswered[case], seconds(1.5))

                    def again():
                        counts = viewer.counts()[stalled[case]:]
                        return 0 in counts and len(counts) - counts.index(0) > 10
                    until(again, 30, lambda: f"it does not play again: {viewer.out[-200:]!r}")
            # In another drop-out: one viewer is ended by Esc, the other by
            # its close button.
            for _, relay, _ in runs.values():
                relay.paused = True
            time.sleep(seconds(2))
            for case, (sender, relay, viewer) in runs.items():
                with self.subTest(key_frame_every=case):
                    asked = time.monotonic()
                    status = viewer.escape() if case == 4 else viewer.close("enc")
                    self.assertEqual(status, 0)
                    self.assertLess(time.monotonic() - asked, seconds(1.5))
                    self.assertEqual(viewer.err, "")
        finally:
            for sender, relay, _ in runs.values():
                sender.end()
                relay.end()


class Resolver:
    """A name server of the test's own on port 53 of a loopback address of
    its own: it gives 127.0.0.1 for the names it holds, says that no other
    name exists, and never answers for the names made silent."""

    def __init__(self, names):
        self.names = set(names)
        self.silent = set()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(100):
            self.address = "127." + ".".join(str(random.randrange(1, 255)) for _ in range(3))
            try:
                self.socket.bind((self.address, 53))
                break
            except OSError:
                continue
        self.socket.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _answer(self):
        while self.running:
            try:
                query, peer = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            labels, at = [], 12
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode())
                at += 1 + query[at]
            name, kind = ".".join(labels).lower(), struct.unpack_from(">H", query, at + 1)[0]
            if name in self.silent:
                continue
            answers = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes((127, 0, 0, 1))
                       if name in self.names and kind == 1 else b"")
            code = 0 if name in self.names else 3  # no such name
            self.socket.sendto(query[:2] + struct.pack(">HHHHH", 0x8180 | code, 1, bool(answers),
                                                       0, 0) + query[12:at + 5] + answers, peer)

    def end(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def with_resolver(conf):
    """Runs a program in a mount namespace of its own where conf is
    /etc/resolv.conf: its names are looked up from the test's name server."""
    libc = ctypes.CDLL(None, use_errno=True)
    mount = libc.mount
    mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                      ctypes.c_void_p]

    def enter():
        ms_bind, ms_rec, ms_private, new_namespace = 0x1000, 0x4000, 0x40000, 0x20000
        if (libc.unshare(new_namespace) != 0 or mount(None, b"/", None, ms_rec | ms_private, None)
                or mount(conf.encode(), b"/etc/resolv.conf", None, ms_bind, None)):
            os._exit(125)
    return enter


class NameLookups(ServerTestCase):
    """Names looked up from a name server of the test's own: one that does
    not exist is refused with the resolver's reason, one that is never
    answered with the viewer's after the opening's time, and a stream whose
    name server stops answering while it has dropped out leaves the viewer
    answering within 1.5 s."""

    program = "view"

    def setUp(self):
        self.conf = self.path("resolv.conf")
        open(self.conf, "w").close()
        self.enter = with_resolver(self.conf)
        if os.geteuid() != 0 or subprocess.run(["true"], preexec_fn=self.enter).returncode != 0:
            self.skipTest("a mount namespace of its own needs root")
        self.resolver = Resolver({"stream.trimosa.test"})
        self.addCleanup(self.resolver.end)
        with open(self.conf, "w") as f:
            f.write(f"nameserver {self.resolver.address}\noptions timeout:5 attempts:2\n")

    def test_names_that_do_not_resolve(self):
        self.resolver.silent.add("silent.trimosa.test")
        for name, why, within in (("nowhere.trimosa.test", "Name or service not known", 1.5),
                                  ("silent.trimosa.test", "nothing came from this address in time",
                                   11)):
            with self.subTest(name=name):
                address = f"http://{name}/clip.ts"
                started = time.monotonic()
                result = run([programs.VIEW, address], self.server.env, self.work,
                             preexec_fn=self.enter)
                self.assertLess(time.monotonic() - started, seconds(within))
                self.assertEqual(result, (1, CANT_LOAD.format(address),
                                          f"trimosa_view: {address}: {why}\n"))

    def test_a_name_server_that_stops_answering(self):
        port = free_port(socket.SOCK_DGRAM)
        relay = Relay(port)
        sender = Sender(f"udp://127.0.0.1:{relay.port}?pkt_size=1316", 25, 25)
        try:
            viewer = ViewerRun(self.server, f"udp://stream.trimosa.test:{port}", self.work,
                               terminal=True, preexec_fn=self.enter)
            rgb = viewer.lay_out()[0]
            viewer.wait_for_counts(25)
            self.resolver.silent.add("stream.trimosa.test")
            relay.paused = True
            self.assertLess(longest_unanswered(self.server, rgb, 6), seconds(1.5))
            asked = time.monotonic()
            self.assertEqual(viewer.escape(), 0)
            self.assertLess(time.monotonic() - asked, seconds(1.5))
            self.assertEqual(viewer.err, "")
        finally:
            sender.end()
            relay.end()
