# SPDX-License-Identifier: MIT
"""The viewer's frame rate and memory, measured in real windows on a virtual
X server with its output on a terminal, so that every progress update is seen
as it happens.

usage: viewer_rate.py BUILD_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import desktops  # noqa: E402
import fixtures  # noqa: E402
from programs import Run  # noqa: E402
from xserver import XServer, without_display  # noqa: E402

CEILING = 1000 / 40  # frames a second that the 40 ms key wait leaves room for
CLIP_FRAMES = 150
HUGE_FRAMES = 60  # at 11520x2160, a clip that ffmpeg makes in half a minute
LOOPS = 1
ROUNDS = 3


def frames_per_second(server, program, clip, work, frames=CLIP_FRAMES):
    """Frames shown a second over whole loops of the clip, from one start of
    the clip to another: the going back to the first frame is counted in,
    and the first loop, which warms up, is not."""
    run = Run([program, clip], server.env, work, terminal=True)
    starts = []
    try:
        deadline = time.monotonic() + 30 + 8 * (LOOPS + 1) * frames / CEILING
        while len(starts) < LOOPS + 2:
            if time.monotonic() > deadline or not run.alive():
                raise RuntimeError(f"{program} stopped: {run.out[-200:]!r}")
            if run.out.count("frame: 00000") > len(starts):
                starts.append(time.monotonic())
            time.sleep(0.002)
        return LOOPS * frames / (starts[-1] - starts[1])
    finally:
        run.end()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def memory(server, program, clip, work, marks=(10, 60), span=5):
    """A program's peak resident memory over the span seconds before each
    mark: a peak, because a frame decoded into a new buffer makes it swing by
    a frame's size from one moment to the next."""
    run = Run([program, clip], server.env, work, terminal=True)
    try:
        start = time.monotonic()
        peaks = []
        for mark in marks:
            while time.monotonic() - start < mark - span:
                time.sleep(0.1)
            peak = 0
            while time.monotonic() - start < mark:
                peak = max(peak, resident_kib(run.pid))
                time.sleep(0.1)
            peaks.append(peak)
        if not run.alive():
            raise RuntimeError(f"{program} ended")
        return peaks
    finally:
        run.end()


MJPEG_444 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj444p"]
MJPEG_420 = ["-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"]
H264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"]


def writer_clip(build, work, size):
    """The writer's own clip of a still three-panel picture: 150 frames of
    4:4:4 Motion-JPEG, made in a folder of its own, moved to work."""
    width, height = size
    folder = os.path.join(work, "writer")
    os.mkdir(folder)
    picture = os.path.join(folder, "picture.png")
    fixtures.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={width}x{height}", "-frames:v", "1",
                    picture)
    subprocess.run([os.path.join(build, "clip", "trimosa_clip"), picture], cwd=folder,
                   env=without_display(os.environ), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   check=True, timeout=120)
    clip = os.path.join(work, "writer.avi")
    os.rename(os.path.join(folder, "test.avi"), clip)
    return clip


def in_turns(ours, theirs):
    """Two frame rates measured in turns, ROUNDS times: the median turn's
    ratio and rates, and the range of the ratios."""
    ratios = []
    for _ in range(ROUNDS):
        mine, other = ours(), theirs()
        ratios.append((mine / other, mine, other))
    ratio, mine, other = sorted(ratios)[len(ratios) // 2]
    return ratio, mine, other, f"{min(ratios)[0]:.3f} to {max(ratios)[0]:.3f}"


def compare_rates(server, build, work, size, frames, clips):
    """The viewer's frame rate beside the straightforward loop's, on clips
    of the given size: clips maps a name to a file, its encoder options (None
    for a file already made) and the least ratio wanted."""
    viewer = os.path.join(build, "view", "trimosa_view")
    straight = os.path.join(build, "bench", "straight_view")
    width, height = size
    for file, codec, _ in clips.values():
        if codec is not None:
            fixtures.test_pattern(os.path.join(work, file), frames, width, height, codec)
    screen = "x".join(str(side) for side in server.size)
    print(f"viewer frame rate at {width}x{height} on a {screen} screen, over {LOOPS} loop(s) of"
          f" {frames} frames after one to warm up (median of {ROUNDS} turns, each program in turn;"
          f" the 40 ms key wait allows {CEILING:.0f} fps)")
    for name, (file, _, target) in clips.items():
        path = os.path.join(work, file)
        ratio, ours, theirs, turns = in_turns(
            lambda: frames_per_second(server, viewer, path, work, frames),
            lambda: frames_per_second(server, straight, path, work, frames))
        print(f"  {name:18} trimosa_view {ours:5.2f} fps, straightforward loop {theirs:5.2f} fps:"
              f" ratio {ratio:.3f}, turns {turns} (target: at least {target:.2f})")


def compare_framed(build, work, clip, frames):
    """The viewer's frame rate on a 1920x1080 screen under openbox, whose frame
    of a pixel each side makes the factors 5760 / 1917 and 1080 / 359 (not a whole 3),
    beside the same on a bare screen, in turns."""
    viewer = os.path.join(build, "view", "trimosa_view")
    bare, framed = XServer(width=1920, height=1080), XServer(width=1920, height=1080)
    manager = None
    try:
        manager = desktops.WindowManager(framed, "openbox", os.path.join(work, "openbox"))
        print(f"viewer frame rate on {os.path.basename(clip)} (5760x1080) on a 1920x1080 screen"
              f" under openbox (shown at 1917x359) and on a bare one (1920x360), median of"
              f" {ROUNDS} turns")
        ratio, ours, theirs, turns = in_turns(
            lambda: frames_per_second(framed, viewer, clip, work, frames),
            lambda: frames_per_second(bare, viewer, clip, work, frames))
        print(f"  openbox {ours:5.2f} fps, bare {theirs:5.2f} fps: ratio {ratio:.3f}, turns"
              f" {turns} (target: at least 0.97)")
    finally:
        if manager:
            manager.close()
        bare.close()
        framed.close()


def main():
    build = os.path.abspath(sys.argv[1])
    viewer = os.path.join(build, "view", "trimosa_view")
    server = XServer(width=2600, height=1400)
    server.size = (2600, 1400)
    full_hd = XServer(width=1920, height=1080)
    full_hd.size = (1920, 1080)
    work = tempfile.mkdtemp(prefix="trimosa-bench-")
    try:
        # On 2600x1400 both windows fit at full size, one above the other.
        writer_clip(build, work, (1920, 480))
        compare_rates(server, build, work, (1920, 480), CLIP_FRAMES, {
            "Motion-JPEG 4:4:4": ("mjpeg444.avi", MJPEG_444, 1.10),
            "the writer's clip": ("writer.avi", None, 1.10),
            "Motion-JPEG 4:2:0": ("mjpeg420.avi", MJPEG_420, 1.0),
            "H.264": ("h264.mp4", H264, 1.0),
        })
        # Three full-HD panels on a full-HD screen: both pictures shown a
        # third as large.
        compare_rates(full_hd, build, work, (5760, 1080), CLIP_FRAMES, {
            "Motion-JPEG 4:2:0": ("big420.avi", MJPEG_420, 1.12),
            "H.264": ("big.mp4", H264, 1.0),
        })

        # Frames of 25 megapixels, converted on libswscale's threads.
        compare_rates(full_hd, build, work, (11520, 2160), HUGE_FRAMES, {
            "H.264": ("huge.mp4", H264, 1.0),
        })

        compare_framed(build, work, os.path.join(work, "big420.avi"), CLIP_FRAMES)

        big = os.path.join(work, "big.avi")
        fixtures.test_pattern(big, 30, 5760, 1080,
                              ["-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj444p"])
        straight = os.path.join(build, "bench", "straight_view")
        early, late = memory(full_hd, viewer, big, work)
        theirs = max(memory(full_hd, straight, big, work))
        print("resident memory on a 5760x1080 Motion-JPEG 4:4:4 clip of 30 frames on a 1920x1080"
              " screen (peak over the 5 s before)")
        print(f"  trimosa_view at 10 s {early / 1024:7.1f} MiB, at 60 s {late / 1024:7.1f} MiB:"
              f" growth {100 * (late - early) / early:+.1f} % (target: none)")
        print(f"  straightforward loop's peak {theirs / 1024:7.1f} MiB: trimosa_view's peak"
              f" {max(early, late) / theirs:.3f}x of it (target: at most 1)")
    finally:
        server.close()
        full_hd.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
