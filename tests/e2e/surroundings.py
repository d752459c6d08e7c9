# SPDX-License-Identifier: MIT
"""What users' shells, cron and ssh start the programs with: environments
with and without a display, and standard descriptors closed."""

import os
import re
import shutil
import subprocess
import tempfile

from programs import VIEW
from xserver import without_display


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
