# SPDX-License-Identifier: MIT
"""Pictures and clips for the end-to-end tests, made on the spot: frames are
computed here and encoded by Debian's ffmpeg."""

import os
import random
import struct
import subprocess
import zlib

from pictures import parse_ppm


def panel_frame(panel_width, rows, seed):
    """A three-panel frame, 3 * panel_width by rows pixels as BGR bytes. Byte 0
    of pixel (p, y) draws diagonal bands that differ from panel to panel and
    from seed to seed; bytes 1 and 2 carry a pattern that the composite must
    never show."""
    frame = bytearray(9 * panel_width * rows)
    at = 0
    for y in range(rows):
        for p in range(3 * panel_width):
            panel, x = divmod(p, panel_width)
            frame[at] = (x * (panel + 1) + y * (3 - panel) + 53 * seed) & 0xFF
            frame[at + 1] = (p * 5) & 0xFF
            frame[at + 2] = (y * 9 + p) & 0xFF
            at += 3
    return bytes(frame)


def frame_picture(frame, width, height):
    """A BGR frame as the screen shows it: (width, height, RGB bytes)."""
    rgb = bytearray(len(frame))
    rgb[0::3], rgb[1::3], rgb[2::3] = frame[2::3], frame[1::3], frame[0::3]
    return width, height, bytes(rgb)


def composite_picture(frame, panel_width, rows):
    """The panel composite of a frame as the screen shows it: red from the left
    panel, green from the middle one, blue from the right one."""
    grey = frame[0::3]
    b = panel_width
    rgb = bytearray(3 * b * rows)
    for y in range(rows):
        row = grey[3 * b * y:3 * b * (y + 1)]
        out = 3 * b * y
        rgb[out:out + 3 * b:3] = row[:b]
        rgb[out + 1:out + 3 * b:3] = row[b:2 * b]
        rgb[out + 2:out + 3 * b:3] = row[2 * b:]
    return panel_width, rows, bytes(rgb)


def smooth_panel_frame(panel_width, rows):
    """A three-panel picture that JPEG keeps well, as BGR bytes: grey panels of
    a horizontal ramp, a vertical ramp and a diagonal one."""
    frame = bytearray(9 * panel_width * rows)
    at = 0
    for y in range(rows):
        for p in range(3 * panel_width):
            panel, x = divmod(p, panel_width)
            value = (30 + 200 * x // panel_width, 230 - 200 * y // rows,
                     40 + 180 * (x + y) // (panel_width + rows))[panel]
            frame[at:at + 3] = bytes((value,) * 3)
            at += 3
    return bytes(frame)


def noise(count, seed=1):
    """count bytes that no codec can squeeze."""
    return random.Random(seed).randbytes(count)


def write_picture(path, frame, width, height):
    """A BGR frame as a picture file, its format from the path's extension."""
    ffmpeg("-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-i", "-",
           "-frames:v", "1", "-update", "1", path, stdin=frame)


def ffmpeg(*args, stdin=None):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], input=stdin,
                   check=True, timeout=120)


LOSSLESS = ["-c:v", "ffv1", "-pix_fmt", "bgr0"]


def encode(path, frames, width, height, codec=LOSSLESS, rate=25):
    """A clip of the given BGR frames."""
    ffmpeg("-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{width}x{height}", "-r", str(rate),
           "-i", "-", *codec, path, stdin=b"".join(frames))


def turned_copy(source, path, degrees):
    """A copy of a clip whose stream's display matrix turns it
    counterclockwise by degrees when shown: written with -display_rotation
    where the installed ffmpeg has it, else with the stream's rotate tag,
    which ffmpeg 5 writes as that matrix and ffmpeg 7 no longer does."""
    options = subprocess.run(["ffmpeg", "-hide_banner", "-h", "long"], capture_output=True,
                             text=True, timeout=60).stdout
    if "-display_rotation" in options:
        ffmpeg("-display_rotation", str(degrees), "-i", source, "-c", "copy", path)
    else:
        ffmpeg("-i", source, "-c", "copy", "-metadata:s:v:0", f"rotate={degrees}", path)


def shown_frame(path):
    """The first frame of a clip as ffmpeg shows it, turned as the stream
    says: (width, height, BGR bytes)."""
    ppm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1",
                          "-f", "image2pipe", "-c:v", "ppm", "-"], capture_output=True, check=True,
                         timeout=60).stdout
    width, height, rgb = parse_ppm(ppm)
    return width, height, frame_picture(rgb, width, height)[2]


def turned_counterclockwise(frame, width, height, degrees):
    """A BGR frame turned counterclockwise by a multiple of 90 degrees:
    (width, height, BGR bytes)."""
    rows = [[frame[at:at + 3] for at in range(3 * width * y, 3 * width * (y + 1), 3)]
            for y in range(height)]
    for _ in range(degrees // 90 % 4):
        rows = [list(column) for column in zip(*rows)][::-1]
    return len(rows[0]), len(rows), b"".join(b"".join(row) for row in rows)


def test_pattern(path, count, width, height, codec, rate=25):
    """A clip of count frames of ffmpeg's moving test pattern."""
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={width}x{height}:rate={rate}",
           "-frames:v", str(count), *codec, path)


def pattern_picture(path, width, height):
    """A still picture of ffmpeg's other test pattern (testsrc2), in the
    format that its name says."""
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={width}x{height}", "-frames:v", "1",
           "-update", "1", path)


def padded_mjpeg(path, count, width, height, size, pix_fmt="yuvj444p"):
    """A Motion-JPEG AVI of count copies of one frame of ffmpeg's test
    pattern (4:4:4 unless told), each padded with zeros after its end to size
    bytes: a clip of any size, written at the speed of the disk."""
    picture = path + ".jpg"
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size={width}x{height}", "-frames:v", "1",
           "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", pix_fmt, picture)
    with open(picture, "r+b") as f:
        f.truncate(size)
    ffmpeg("-loop", "1", "-c:v", "mjpeg", "-i", picture, "-frames:v", str(count), "-c", "copy",
           path)
    os.remove(picture)


def avi_list(data, kind):
    """Where the first list of the kind (b"movi", b"hdrl") starts in an AVI: the
    offset of its kind, from which the index counts."""
    at = data.index(b"LIST")
    while data[at + 8:at + 12] != kind:
        at = data.index(b"LIST", at + 4)
    return at + 8


def avi_chunk(data, index):
    """Where the data of the index-th frame of an AVI's first video stream
    (its chunk "00dc") starts, and its length."""
    at = avi_list(data, b"movi")
    for _ in range(index + 1):
        at = data.index(b"00dc", at + 4)
    return at + 8, struct.unpack_from("<I", data, at + 4)[0]


def concat(path, parts):
    """The clips given copied one after the other into one file by ffmpeg's
    concat demuxer, whose header tells the first one's size."""
    listing = path + ".txt"
    with open(listing, "w") as f:
        f.writelines(f"file '{part}'\n" for part in parts)
    ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", path)
    os.remove(listing)


def with_main_header_size(data, width, height):
    """An AVI whose main header claims another frame size."""
    at = data.index(b"avih") + 8
    return data[:at + 32] + struct.pack("<II", width, height) + data[at + 40:]


def with_stream_header_size(data, width, height):
    """An AVI whose main header and first stream's format claim another frame
    size, as bytes that can be changed."""
    out = bytearray(with_main_header_size(data, width, height))
    struct.pack_into("<ii", out, out.index(b"strf") + 12, width, height)
    return out


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def flat_png(width, height):
    """A white PNG of any size that compresses to almost nothing: one bit a
    pixel of grey."""
    row = b"\x00" + b"\xff" * ((width + 7) // 8)
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(row * height, 9)) + png_chunk(b"IEND", b""))


def png_with_bad_data(width, height):
    """A PNG whose header claims the size given, with image data that does
    not inflate."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", b"not zlib" * 10) + png_chunk(b"IEND", b""))


def with_absolute_index(data):
    """An AVI whose index gives each chunk's offset from the start of the file,
    as some writers do, in place of the offset from the frames' list."""
    movi = avi_list(data, b"movi")
    at = data.rindex(b"idx1")
    size = struct.unpack_from("<I", data, at + 4)[0]
    out = bytearray(data)
    for entry in range(at + 8, at + 8 + size, 16):
        offset = struct.unpack_from("<I", data, entry + 8)[0]
        struct.pack_into("<I", out, entry + 8, offset + movi)
    return bytes(out)
