# SPDX-License-Identifier: MIT
"""What a program opens, as the kernel tells it, for tests that wait for the
program to have tried something rather than for time to pass: a file's
openings, through inotify, and the sockets bound to a UDP port."""

import ctypes
import os
import select
import struct
import time

from deadlines import seconds

_libc = ctypes.CDLL(None, use_errno=True)
IN_CLOSE_NOWRITE = 0x10
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000


class Openings:
    """Counts the times that a file is opened for reading and closed again,
    by anyone, from now until close()."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(path), IN_CLOSE_NOWRITE) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, f"inotify_add_watch {path}")
        self.count = 0

    def wait_for(self, count, timeout=20):
        """Waits until the file has been opened and closed count times."""
        deadline = time.monotonic() + seconds(timeout)
        while self.count < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"opened {self.count} of {count} times")
            if not select.select([self.fd], [], [], left)[0]:
                continue
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                if mask & IN_CLOSE_NOWRITE:
                    self.count += 1
                at += 16 + length

    def close(self):
        os.close(self.fd)


def udp_sockets(port):
    """The inodes of the sockets bound to a UDP port of 127.0.0.1."""
    found = set()
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            address, _, bound = fields[1].partition(":")
            if int(bound, 16) == port and address in ("0100007F", "00000000"):
                found.add(int(fields[9]))
    return found
