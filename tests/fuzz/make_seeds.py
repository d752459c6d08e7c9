# SPDX-License-Identifier: MIT
"""Writes the composite fuzzer's seed inputs into the directory given.

The fuzzer reads its input as: the pixel size (0 or 1: 3 bytes, 2: 1 byte,
3: 4 bytes), b + 2, c + 2, the frame's columns and rows, the composite's
columns and rows, the frame's four paddings (left, right, top, bottom), its
pixel bytes, and the composite's four paddings; every number is taken modulo
its range, and the input is read round and round."""

import os
import sys

SEEDS = {
    # the worked example: 12 by 2 frame, b = 4, c = 2, no padding
    "worked_example": [0, 6, 4, 12, 2, 4, 2, 0, 0, 0, 0] + list(range(72)) + [0, 0, 0, 0],
    # 500 = 3 * 166 + 2 is out of range; 3 * 33 + 2 columns, b = 33, padded rows
    "two_columns_over": [0, 35, 5, 101, 3, 33, 3, 1, 2, 1, 1] + list(range(200)),
    # a frame smaller than 3b by c: 70 columns for b = 30, 2 rows for c = 5
    "frame_short": [1, 32, 7, 70, 2, 30, 5, 3, 0, 2, 1] + list(range(255, 0, -1)),
    # one-byte and four-byte pixels
    "grey_pixels": [2, 18, 5, 48, 3, 16, 3, 0, 0, 0, 0] + list(range(0, 256, 3)),
    "four_byte_pixels": [3, 19, 4, 51, 2, 17, 2, 2, 2, 0, 3] + list(range(7, 256, 5)),
    # nothing to do: b and c of 0 or less
    "no_columns": [0, 1, 4, 12, 2, 4, 2, 0, 0, 0, 0, 9, 9],
    "no_rows": [0, 6, 0, 12, 2, 4, 2, 0, 0, 0, 0, 9, 9],
}


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, values in SEEDS.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes(v & 0xFF for v in values))


if __name__ == "__main__":
    main()
