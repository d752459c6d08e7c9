# SPDX-License-Identifier: MIT
"""The viewer as the tests run it: on one clip, its two windows found once
they show their first pictures, ended by one Esc or one close request, and
its progress line read as counts of frames."""

import re
import subprocess
import time

import programs
from deadlines import until
from xserver import overlap


class ViewerRun(programs.Run):
    """The viewer on one clip, with its two windows found where it placed them."""

    def __init__(self, server, clip, cwd, terminal=False, env=None, preexec_fn=None):
        # programs.VIEW is read at each start: a test may give another build.
        super().__init__([programs.VIEW, clip], server.env if env is None else env, cwd,
                         terminal, preexec_fn)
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
        is there a moment later (pictures.shows)."""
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


def longest_unanswered(server, window, span):
    """The longest that the program behind window took to answer a ping,
    over span seconds of pings sent one after another."""
    longest = 0
    end = time.monotonic() + span
    while time.monotonic() < end:
        sent = time.monotonic()
        server.answers(window, timeout=10)
        longest = max(longest, time.monotonic() - sent)
        time.sleep(0.02)
    return longest
