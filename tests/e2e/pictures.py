# SPDX-License-Identifier: MIT
"""Pictures as the tests read them: screenshots of windows, taken by
ImageMagick as PPM, a picture found in a screenshot as it is or as a lossy
copy, and the frames of a clip as ffprobe counts them."""

import subprocess
import time

from deadlines import seconds


def screenshot(server, window):
    """The window as seen on the screen: (width, height, RGB bytes)."""
    ppm = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=server.env,
                         capture_output=True, check=True, timeout=seconds(30)).stdout
    return parse_ppm(ppm)


def shows(server, window, look, timeout=20):
    """Takes screenshots of window until look(screenshot) finds what it
    looks for, and returns that; None if it is not there by the deadline.
    A window shows its content a moment after it is mapped or moved."""
    deadline = time.monotonic() + seconds(timeout)
    while True:
        try:
            found = look(screenshot(server, window))
        except subprocess.CalledProcessError:  # not on the screen (yet)
            found = None
        if found is not None or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def parse_ppm(data):
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + 3 * width * height]
    return width, height, pixels


def find_picture(shot, picture):
    """Where picture (width, height, RGB bytes) appears unchanged in shot, or None."""
    shot_width, shot_height, shot_pixels = shot
    width, height, pixels = picture
    row_bytes = 3 * width
    first = pixels[:row_bytes]
    stride = 3 * shot_width
    for y in range(shot_height - height + 1):
        row = shot_pixels[y * stride:(y + 1) * stride]
        at = row.find(first)
        while at >= 0:
            if at % 3 == 0 and all(
                    shot_pixels[(y + r) * stride + at:(y + r) * stride + at + row_bytes]
                    == pixels[r * row_bytes:(r + 1) * row_bytes] for r in range(1, height)):
                return at // 3, y
            at = row.find(first, at + 1)
    return None


def find_picture_near(shot, picture, tolerance):
    """Where a lossy copy of picture appears in shot, centred across it as
    OpenCV's windows show it: the place whose mean difference from picture,
    per channel, is least and at most tolerance; or None."""
    shot_width, shot_height, shot_pixels = shot
    width, height, pixels = picture
    if width > shot_width or height > shot_height:
        return None
    centre = (shot_width - width) // 2
    samples = [(x, y) for y in range(0, height, 3) for x in range(0, width, 3)]

    def difference(left, top):
        total = 0
        for x, y in samples:
            at = 3 * ((top + y) * shot_width + left + x)
            want = 3 * (y * width + x)
            total += sum(abs(shot_pixels[at + i] - pixels[want + i]) for i in range(3))
        return total / (3 * len(samples))

    places = [(x, y) for y in range(shot_height - height + 1)
              for x in range(max(0, centre - 2), min(shot_width - width, centre + 2) + 1)]
    best = min(places, key=lambda place: difference(*place))
    return best if difference(*best) <= tolerance else None


def probe_clip(path):
    """The number of frames in a clip and their size, as ffprobe reads them."""
    result = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames,width,height",
                             "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    # A transport stream's stream is listed again under its program.
    width, height, frames = result.stdout.split()[0].split(",")
    return int(frames), (int(width), int(height))
