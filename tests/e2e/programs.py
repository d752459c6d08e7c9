# SPDX-License-Identifier: MIT
"""The built programs as the tests run them: their paths and the messages
they fail with; a program run to its end, or left running with its output
in a file or on a terminal (a pty) read as it writes; and the test case that
gives each class an X server and a working directory, and whose cleanup ends
every program still running."""

import os
import pty
import shutil
import subprocess
import tempfile
import threading
import tty
import unittest

from deadlines import seconds, stop
from xserver import XServer

VIEW = os.environ.get("TRIMOSA_VIEW", "trimosa_view")
CLIP = os.environ.get("TRIMOSA_CLIP", "trimosa_clip")
# Built with AddressSanitizer, which reserves terabytes of address space.
SANITIZED = os.environ.get("TRIMOSA_SANITIZED") == "1"

CANT_LOAD_PICTURE = "[{0}] : Can't load .\n"
CANT_LOAD = "[{0}]\n" + CANT_LOAD_PICTURE
# The viewer's reason, on standard error, for what FFmpeg cannot open.
NOT_A_CLIP = "not a clip that FFmpeg can read"

_started = []


def end_started():
    """Ends every program started that is still running: SIGTERM, then SIGKILL
    if it does not end."""
    while _started:
        _started.pop().end()


class Run:
    """A program started in a directory. Standard error goes to an anonymous
    file; so does standard output, or to a terminal when asked, where the
    program flushes every message as it writes it, or to the descriptor
    given as stdout (then out is not kept). The test's cleanup ends it if it
    is still running (see ServerTestCase)."""

    def __init__(self, args, env, cwd, terminal=False, preexec_fn=None, stdout=None):
        self.stderr_file = tempfile.TemporaryFile()
        self.terminal = terminal
        if terminal:
            self.master, out = pty.openpty()
            tty.setraw(out)  # no newline translation
            self.received = bytearray()
            self.reader = threading.Thread(target=self._read, daemon=True)
        elif stdout is not None:
            out = stdout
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
