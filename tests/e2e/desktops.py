# SPDX-License-Identifier: MIT
"""The desktops users run the programs on, as the tests start them: a
window manager on a test's X server (openbox, fluxbox, i3, KWin, xfwm4 with
the XFCE panel), ended with all it started; and a Wayland compositor,
weston's, sway's and KWin's headless back ends, with the windows each shows
and screenshots of its outputs."""

import itertools
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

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
        if not installed(name):
            raise unittest.SkipTest(f"{name} is not installed")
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


def _runtime(owner=None):
    """A runtime folder of its own (XDG_RUNTIME_DIR), private to its owner's
    user id."""
    folder = tempfile.mkdtemp(prefix="trimosa-wayland-")
    if owner is not None:
        os.chown(folder, owner, owner)
    os.chmod(folder, 0o700)
    return folder


def _wayland_socket(runtime, process, name):
    """The compositor's socket in its runtime folder once it listens there."""
    if process.poll() is not None:
        raise RuntimeError(f"{name} ended at start")
    sockets = [f for f in os.listdir(runtime) if re.fullmatch(r"wayland-\d+", f)]
    return os.path.join(runtime, sockets[0]) if sockets else None


class Sway:
    """sway on wlroots' headless back end, with the outputs given, each
    (width, height, scale) in pixels, side by side from the left (gap units
    apart), drawn in
    memory with wlroots' software renderer. sway refuses to run as root: as
    root it runs as the user nobody, in a runtime folder of that user's, and
    its clients (the programs, swaymsg, grim) reach its sockets by their
    paths from a runtime folder of their own. Floating windows get sway's
    title bar and border of 2 pixels."""

    def __init__(self, outputs, focus=0, gap=0):
        self.outputs = outputs
        user = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else None
        self.runtime = _runtime(user)
        self.client_runtime = _runtime()
        config = os.path.join(self.runtime, "config")
        x = 0
        with open(config, "w") as f:
            f.write("xwayland disable\n")
            for i, (width, height, scale) in enumerate(outputs):
                f.write(f"output HEADLESS-{i + 1} mode {width}x{height} position {x} 0 "
                        f"scale {scale}\n")
                x += width // scale + gap
        env = dict(without_display(os.environ), XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime,
                   WLR_BACKENDS="headless", WLR_HEADLESS_OUTPUTS=str(len(outputs)),
                   WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        command = ["sway", "-c", config]
        if user is not None:
            os.chown(config, user, user)
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       "--"] + command
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        try:
            socket = until(lambda: _wayland_socket(self.runtime, self.process, "sway"), 30,
                           lambda: "sway did not start", every=0.05)
            ipc = until(lambda: [f for f in os.listdir(self.runtime) if f.startswith("sway-ipc.")],
                        30, lambda: "sway has no IPC socket", every=0.05)
            self.env = dict(without_display(os.environ), XDG_RUNTIME_DIR=self.client_runtime,
                            WAYLAND_DISPLAY=socket, SWAYSOCK=os.path.join(self.runtime, ipc[0]))
            until(lambda: len(self.message("get_outputs")) == len(outputs), 30,
                  lambda: "sway has not its outputs")
            self.message("command", f"focus output HEADLESS-{focus + 1}")
        except BaseException:
            self.close()
            raise

    def close(self):
        _end_group(self.process, 10)
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.client_runtime, ignore_errors=True)

    def message(self, kind, payload=""):
        """What sway answers to a message of its IPC (swaymsg -t kind)."""
        result = subprocess.run(["swaymsg", "-r", "-t", kind, payload], env=self.env,
                                capture_output=True, text=True, timeout=seconds(20))
        return json.loads(result.stdout) if result.stdout.strip() else []

    def output_places(self):
        """Each output's name -> its place (x, y, width, height) in the
        compositor's units, and its scale."""
        return {o["name"]: ((o["rect"]["x"], o["rect"]["y"], o["rect"]["width"],
                             o["rect"]["height"]), o["scale"]) for o in self.message("get_outputs")}

    def windows(self, pid):
        """The process's windows: title -> (the place of its surface, that
        of the whole window with sway's title bar and border, the output's
        name), each place (x, y, width, height) in the compositor's units,
        from the output's corner."""
        found = {}

        def walk(node, output):
            if node["type"] == "output":
                output = node
            if node.get("pid") == pid:
                rect, inner, deco = node["rect"], node["window_rect"], node["deco_rect"]
                ox, oy = output["rect"]["x"], output["rect"]["y"]
                x, y = rect["x"] - ox, rect["y"] - oy
                whole = (x, y - deco["height"], rect["width"], rect["height"] + deco["height"])
                surface = (x + inner["x"], y + inner["y"], inner["width"], inner["height"])
                found[node["name"]] = (surface, whole, output["name"])
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child, output)
        walk(self.message("get_tree"), None)
        return found

    def move(self, title, output):
        """Moves the window of that title to the output, by its index."""
        self.message("command", f'[title="^{title}$"] move container to output '
                                f"HEADLESS-{output + 1}")

    def screenshot(self, place, output):
        """What the output (by its name) shows at place (x, y, width,
        height, in the compositor's units from the output's corner), in its
        own pixels: (width, height, RGB bytes)."""
        scale = self.output_places()[output][1]
        grim = subprocess.run(["grim", "-t", "ppm", "-o", output, "-"], env=self.env,
                              check=True, capture_output=True, timeout=seconds(30)).stdout
        x, y, width, height = (round(scale * side) for side in place)
        ppm = subprocess.run(["convert", "ppm:-", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                              "-depth", "8", "ppm:-"], input=grim, check=True,
                             capture_output=True, timeout=seconds(30)).stdout
        return parse_ppm(ppm)


class KWin:
    """KWin's Wayland session on its virtual back end (kwin_wayland
    --virtual), with outputs of width by height pixels side by side, the
    scale of each given (kscreen-doctor sets them), in a D-Bus session of
    its own, through which (python3-dbus) the tests run KWin's scripts (to read the
    windows' places) and take screenshots (its ScreenShot2 interface). The
    installed binary carries a file capability (CAP_SYS_RESOURCE) that
    makes it refuse to run as it is: a plain copy of it runs. Windows get
    KWin's own title bar (Breeze)."""

    socket = "wayland-trimosa"

    def __init__(self, scales, width=1920, height=1080):
        self.scales = scales
        self.runtime = _runtime()
        self.log = os.path.join(self.runtime, "kwin.log")
        # Breeze's title bars without their shadows, which would darken
        # the windows beside them.
        os.makedirs(os.path.join(self.runtime, ".config"))
        with open(os.path.join(self.runtime, ".config", "breezerc"), "w") as f:
            f.write("[Common]\nShadowSize=ShadowNone\n")
        binary = os.path.join(self.runtime, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), binary)  # not its capability
        env = dict(without_display(os.environ), XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime,
                   XDG_CONFIG_HOME=os.path.join(self.runtime, ".config"),
                   KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.process = self.connection = None
        try:
            address = self.bus.stdout.readline().strip()
            if not address:
                raise RuntimeError("dbus-daemon did not start")
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            with open(self.log, "w") as log:
                self.process = subprocess.Popen(
                    [binary, "--virtual", f"--width={width}", f"--height={height}",
                     f"--output-count={len(scales)}", f"--socket={self.socket}", "--no-lockscreen",
                     "--no-global-shortcuts", "--no-kactivities"],
                    env=dict(env, QT_QPA_PLATFORM="offscreen"), stdin=subprocess.DEVNULL,
                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            self.env = dict(env, WAYLAND_DISPLAY=self.socket)
            until(lambda: self._started() and self._call("/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", "none")
                  is not None, 30, lambda: "kwin_wayland did not start", every=0.1)
            for i, scale in enumerate(scales):
                if scale != 1:
                    subprocess.run(["kscreen-doctor", f"output.Virtual-{i}.scale.{scale}"],
                                   env=dict(self.env, QT_QPA_PLATFORM="wayland"),
                                   capture_output=True, timeout=seconds(30), check=True)
            until(lambda: [o["scale"] for o in self.outputs()] == [float(s) for s in scales], 30,
                  lambda: f"KWin's outputs: {self.outputs()}")
        except BaseException:
            self.close()
            raise

    def _started(self):
        if self.process.poll() is not None:
            raise RuntimeError("kwin_wayland ended at start")
        return os.path.exists(os.path.join(self.runtime, self.socket))

    def close(self):
        if self.connection is not None:
            self.connection.close()
        if self.process:
            _end_group(self.process, 10)
        _end_group(self.bus, 10)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def _call(self, path, interface, method, *args):
        """A method of KWin's on D-Bus, its answer; None where KWin does not
        answer yet."""
        import dbus
        try:
            if self.connection is None:
                self.connection = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
            target = self.connection.get_object("org.kde.KWin", path)
            # Every argument a string, and the signature given, as some of
            # KWin's methods are overloaded.
            return getattr(dbus.Interface(target, interface), method)(
                *args, signature="s" * len(args))
        except dbus.exceptions.DBusException:
            return None

    def script(self, body):
        """What a script run in KWin prints (one JSON value), body being the
        JavaScript that gives it."""
        marker = f"TRIMOSA{next(_scripts)}"
        path = os.path.join(self.runtime, f"{marker}.js")
        with open(path, "w") as f:
            f.write(f'print("{marker} " + JSON.stringify((function () {{ {body} }})()));\n')
        self._call("/Scripting", "org.kde.kwin.Scripting", "loadScript", path, marker)
        self._call("/Scripting", "org.kde.kwin.Scripting", "start")
        try:
            def printed():
                with open(self.log, errors="replace") as log:
                    for line in log:
                        if marker + " " in line:
                            return line.split(marker + " ", 1)[1]
                return None
            return json.loads(until(printed, 20, lambda: f"KWin ran no script {marker}"))
        finally:
            self._call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", marker)

    def outputs(self):
        """Each output as KWin has it (kscreen-doctor -j): its name, place
        (x, y, width, height) in its units, and scale, in KWin's order."""
        result = subprocess.run(["kscreen-doctor", "-j"],
                                env=dict(self.env, QT_QPA_PLATFORM="wayland"),
                                capture_output=True, text=True, timeout=seconds(30))
        found = []
        for output in json.loads(result.stdout or "{}").get("outputs", []):
            found.append({"name": output["name"], "scale": float(output["scale"]),
                          "raw": output})
        return found

    def windows(self, pid):
        """The process's windows: title -> (the place of its surface, that
        of the whole window with KWin's frame, the output's index), each
        place (x, y, width, height) in KWin's units from the output's
        corner."""
        found = self.script(f"""
            var found = {{}};
            var windows = workspace.clientList();
            for (var i = 0; i < windows.length; i++) {{
                var w = windows[i];
                if (w.pid != {int(pid)})
                    continue;
                var o = workspace.clientArea(KWin.ScreenArea, w.screen, 0);
                var place = function (r) {{ return [r.x - o.x, r.y - o.y, r.width, r.height]; }};
                found[w.caption] = [place(w.bufferGeometry), place(w.frameGeometry), w.screen];
            }}
            return found;""")
        return {title: (tuple(surface), tuple(whole), output)
                for title, (surface, whole, output) in found.items()}

    def move(self, title, output):
        """Sends the window of that title to the output, by its index."""
        self.script(f"""
            var windows = workspace.clientList();
            for (var i = 0; i < windows.length; i++) {{
                if (windows[i].caption == {json.dumps(title)})
                    workspace.sendClientToScreen(windows[i], {int(output)});
            }}
            return true;""")

    def screenshot(self, place, output):
        """What the output (by its index) shows at place (x, y, width,
        height, in KWin's units from the output's corner), in its own
        pixels: (width, height, RGB bytes)."""
        import dbus
        self._call("/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", "none")
        target = self.connection.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2")
        read_end, write_end = os.pipe()
        try:
            reply = dbus.Interface(target, "org.kde.KWin.ScreenShot2").CaptureScreen(
                f"Virtual-{output}", {"native-resolution": True}, dbus.types.UnixFd(write_end))
            os.close(write_end)
            write_end = None
            data = bytearray()
            while chunk := os.read(read_end, 1 << 20):
                data += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        width, height, stride = int(reply["width"]), int(reply["height"]), int(reply["stride"])
        scale = self.scales[output]
        x, y, w, h = (round(scale * side) for side in place)
        rgb = bytearray()
        for row in range(max(0, y), min(height, y + h)):
            # ARGB32 in the machine's order: B, G, R, A
            line = data[row * stride + 4 * x:row * stride + 4 * (x + w)]
            pixels = bytearray(3 * (len(line) // 4))
            pixels[0::3], pixels[1::3], pixels[2::3] = line[2::4], line[1::4], line[0::4]
            rgb += pixels
        return w, len(rgb) // (3 * w) if w else 0, bytes(rgb)


_scripts = itertools.count(1)
