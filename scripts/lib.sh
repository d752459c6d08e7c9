# SPDX-License-Identifier: MIT
# Shared by the project's scripts: the Debian packages they need, and the build.

# The build of the programs alone (-DBUILD_TESTING=OFF).
# Qt 5 Widgets, which the library's windows are made with, is asked about
# them; xcb asks the X server for the usable area, Xinerama tells the
# monitors apart where RandR does not.
build_packages=(cmake g++ make pkgconf libopencv-dev libx11-dev libxcb1-dev libxinerama-dev
    qtbase5-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libturbojpeg0-dev)
# Windows without a screen, for the demo and the tests.
headless_packages=(xvfb xdotool imagemagick)
# dpkg-buildpackage and debhelper, which make the Debian packages from
# debian/, and the compilers and tools that Debian expects every package to
# be built with (build-essential).
package_packages=(build-essential debhelper dpkg-dev)
# ffmpeg makes the tests' clips; groff and mandoc check the manual pages;
# dbus-daemon's dbus-run-session gives a window manager a D-Bus session of
# its own; xrandr makes a screen of two monitors; xauth lets xvfb-run give
# debian/tests their virtual X servers; strace ends the writer at each of its
# steps.
test_packages=(libgtest-dev "${headless_packages[@]}" "${package_packages[@]}" ffmpeg python3
    python3-xlib groff-base mandoc dbus-daemon x11-xserver-utils xauth strace)
# What only some tests need, each of which is skipped without it: openbox is
# a window manager that publishes a work area, fluxbox and i3 others that
# frame windows their own ways, KWin (Plasma's, on X11) one that places
# windows itself, and xfwm4 with the XFCE panel XFCE's; weston is a Wayland
# compositor that runs without a screen, on which Qt draws through its
# Wayland plugin (qtwayland5); lintian checks the Debian packages; valgrind
# watches FFmpeg's writes into the clip source's buffers; dbus-x11's
# dbus-launch is what libdbus would start a bus of its own with. Wayland
# sessions that run headless: sway (with swaymsg) and grim, its screenshots;
# KWin's (kwin-wayland), its outputs' scales set with kscreen-doctor
# (libkf5screen-bin) and its scripts and screenshots asked for over D-Bus
# (python3-dbus). A release without one of them still runs every other test.
some_tests_packages=(openbox fluxbox i3-wm kwin-x11 xfwm4 xfce4-panel weston qtwayland5 lintian
    valgrind dbus-x11 sway grim kwin-wayland libkf5screen-bin python3-dbus)
# clang, for the build under the sanitizers and the fuzz target.
sanitizer_packages=(clang libclang-rt-dev)

# Installs whichever of the named Debian packages are missing, with apt-get,
# as root or through sudo, which then asks for the user's password; apt-get
# shows what it fetches, unpacks and sets up. With every package present it
# needs neither. Where some are missing and there is neither root nor sudo,
# it fails with one line that gives the command to run as root. Packages
# named after "--" are those that only some tests need: one that the
# release's lists do not have is said in one line and left out.
ensure_packages() {
    local missing=() optional=() package wanted=needed
    for package in "$@"; do
        if [ "$package" = -- ]; then
            wanted=optional
            continue
        fi
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
            continue
        if [ "$wanted" = needed ]; then missing+=("$package"); else optional+=("$package"); fi
    done
    [ $((${#missing[@]} + ${#optional[@]})) -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null; then
        echo "missing Debian packages, and no apt-get to install them: ${missing[*]} ${optional[*]}" >&2
        return 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "missing Debian packages, and neither root nor sudo to install them;" \
                "as root, run: apt-get install ${missing[*]}${optional[*]:+ }${optional[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "installing the missing Debian packages${sudo:+ with sudo}: ${missing[*]}${optional[*]:+ }${optional[*]}"
    # sudo passes on none of the caller's variables: env sets apt-get's own.
    "${sudo[@]}" apt-get -q update || return
    # A package that the lists only name (one that another replaces, as
    # libkscreen-bin replaces libkf5screen-bin on Debian 13) has no version
    # to install: apt-cache shows it, but its candidate is "(none)". The
    # whole answer is read, as grep -q, done at the first line, would leave
    # apt-cache writing to a closed pipe.
    local policy
    for package in "${optional[@]}"; do
        policy=$(LC_ALL=C apt-cache policy "$package" 2>/dev/null) || policy=
        if [[ $policy == *"Candidate: "* && $policy != *"Candidate: (none)"* ]]; then
            missing+=("$package")
        else
            echo "this Debian release has no package $package: the tests that need it are skipped"
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# Configures and builds the project into the directory given, with any further
# CMake options. What CMake and the compiler say is shown only when they fail.
build() {
    local dir=$1 log status=0
    shift
    log=$(mktemp)
    { cmake -S . -B "$dir" "$@" && cmake --build "$dir" --parallel "$(nproc)"; } >"$log" 2>&1 ||
        status=$?
    [ "$status" -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return "$status"
}

has_display() {
    [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]
}
