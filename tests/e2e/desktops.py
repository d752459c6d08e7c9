# SPDX-License-Identifier: MIT
"""The desktops users run the programs on, as the tests start them: a
window manager on a test's X server (openbox, fluxbox, i3, KWin, xfwm4 with
the XFCE panel), ended with all it started; and a Wayland compositor,
weston's headless back end, with the windows it shows (its scene graph) and
screenshots of its output."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from Xlib import Xatom, display

from deadlines import seconds, until
from pictures import parse_ppm
from xserver import without_display


def _end_group(process, grace):
    """Ends a process started in a session of its own, and everything in its
    group: SIGTERM, then SIGKILL to what is left if the group has not gone
    within grace seconds. A window manager that D-Bus started outlives the
    session's first process for a moment, and a next one could not take the
    screen from it."""
    def gone():
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            return True
        process.poll()
        return False
    for sent in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sent)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + seconds(grace)
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.05)
        if gone():
            break
    process.wait()


# The XFCE panel, set up as a first start would leave it but without asking:
# one panel of 30 rows along the top of the screen, holding a separator.
XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator"/>
  </property>
</channel>
"""

# How each window manager is started: its command, and whether it needs a
# D-Bus session of its own. KWin and xfwm4 run in one, as in Plasma's and
# XFCE's sessions; xfwm4 beside the XFCE panel.
MANAGERS = {
    "openbox": (["openbox"], False),
    "fluxbox": (["fluxbox"], False),
    "i3": (["i3", "-c", "{home}/i3.config"], False),
    "kwin_x11": (["kwin_x11"], True),
    "xfwm4": (["sh", "-c", "xfwm4 & exec xfce4-panel"], True),
}


def installed(name):
    command, session = MANAGERS[name]
    needed = ["xfwm4", "xfce4-panel"] if name == "xfwm4" else [command[0]]
    return all(map(shutil.which, needed + (["dbus-run-session"] if session else [])))


class WindowManager:
    """A window manager on a test's X server, in a session of its own with a
    home folder of its own (where KWin, xfconf and i3 keep their settings),
    once it has taken the screen: it says so on the root window
    (_NET_SUPPORTING_WM_CHECK), and the XFCE panel has its strut in the
    work area."""

    def __init__(self, server, name, home):
        self.name = name
        command, session = MANAGERS[name]
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "i3.config"), "w") as f:
            f.write("# nothing of its own\n")
        settings = os.path.join(home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "xfce4-panel.xml"), "w") as f:
            f.write(XFCE_PANEL)
        command = [part.format(home=home) for part in command]
        if session:
            command = ["dbus-run-session", "--"] + command
        env = dict(server.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        connection = display.Display(server.name)
        root = connection.screen().root
        check = connection.intern_atom("_NET_SUPPORTING_WM_CHECK")
        work_area = connection.intern_atom("_NET_WORKAREA")
        # What a window manager before it left on the root window is not this one's.
        for atom in (check, work_area):
            root.delete_property(atom)
        connection.sync()
        self.process = subprocess.Popen(command, env=env, cwd=home, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        try:
            def started():
                if self.process.poll() is not None:
                    raise RuntimeError(f"{name} ended at start")
                found = root.get_full_property(check, Xatom.WINDOW)
                if not found:
                    return False
                if name != "xfwm4":
                    return True
                found = root.get_full_property(work_area, Xatom.CARDINAL)
                return found and found.value[1] > 0
            until(started, 30, lambda: f"{name} did not start")
        except BaseException:
            self.close()
            raise
        finally:
            connection.close()

    def close(self):
        _end_group(self.process, 10)


class Weston:
    """weston on its headless back end, an output of width by height (in
    its units) at the given scale, drawn in memory so that it can be
    screenshot; with its debugging protocol on, through which the tests
    read its scene graph and take screenshots, and no panel. It runs in a
    runtime folder of its own, where its socket and settings are."""

    socket = "wayland-trimosa"

    def __init__(self, width=1920, height=1080, scale=1):
        self.scale = scale
        self.runtime = tempfile.mkdtemp(prefix="trimosa-wayland-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(without_display(os.environ), XDG_RUNTIME_DIR=self.runtime,
                        WAYLAND_DISPLAY=self.socket)
        # No panel, which would hide the top of windows placed there.
        config = os.path.join(self.runtime, "weston.ini")
        with open(config, "w") as f:
            f.write("[shell]\npanel-position=none\n")
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--width={width}", f"--height={height}",
             f"--scale={scale}", "--use-pixman", "--debug", f"--config={config}", "--idle-time=0",
             f"--socket={self.socket}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            until(lambda: self._answers(), 30, lambda: "weston did not start", every=0.1)
        except BaseException:
            self.close()
            raise

    def _answers(self):
        if self.process.poll() is not None:
            raise RuntimeError("weston ended at start")
        return os.path.exists(os.path.join(self.runtime, self.socket)) and "Output 0" in self.scene()

    def close(self):
        _end_group(self.process, 10)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def scene(self):
        """weston's scene graph as weston-debug prints it."""
        result = subprocess.run(["weston-debug", "scene-graph"], env=self.env, capture_output=True,
                                text=True, timeout=seconds(20))
        return result.stdout

    def windows(self, pid):
        """The top-level windows of the process: title -> the place of its
        picture (what it draws opaque, inside Qt's frame) and of the whole
        window, each (x, y, width, height) in the output's units."""
        found = {}
        # weston 10 and 14 print "View 1 (role xdg_toplevel, PID 7, surface
        # ID 3, top-level window 'rgb' of ...)", weston 16 "View 4-1-1 (role
        # xdg_toplevel, PID 7, 'top-level window 'rgb' of ...')".
        for view in re.finditer(r"View [\d-]+ \(role xdg_toplevel, PID (\d+), (?:surface ID \d+, )?"
                                r"'?top-level window '([^']*)'.*?\n(.*?)(?=\n\s*View |\nLayer |\Z)",
                                self.scene(), re.S):
            whole = re.search(r"position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)", view[3])
            opaque = re.search(r"\[opaque: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)\]", view[3])
            if int(view[1]) == pid and whole and opaque:
                places = []
                for corners in (opaque, whole):
                    x0, y0, x1, y1 = map(int, corners.groups())
                    places.append((x0, y0, x1 - x0, y1 - y0))
                found[view[2]] = tuple(places)
        return found

    def screenshot(self, place):
        """What the output shows at place (x, y, width, height, in its
        units), in its own pixels: (width, height, RGB bytes)."""
        with tempfile.TemporaryDirectory(prefix="trimosa-shot-") as folder:
            subprocess.run(["weston-screenshooter"], env=self.env, cwd=folder, check=True,
                           capture_output=True, timeout=seconds(30))
            shot = os.path.join(folder, os.listdir(folder)[0])
            x, y, width, height = (self.scale * side for side in place)
            ppm = subprocess.run(["convert", shot, "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                                  "-depth", "8", "ppm:-"], check=True, capture_output=True,
                                 timeout=seconds(30)).stdout
        return parse_ppm(ppm)
