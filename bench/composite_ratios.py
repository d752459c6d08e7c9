# SPDX-License-Identifier: MIT
"""Reads the composite benchmark's JSON report and prints the ratios that
matter, each beside its target.

usage: composite_ratios.py REPORT.json"""

import json
import sys


def main():
    with open(sys.argv[1]) as f:
        report = json.load(f)
    median = {b["run_name"]: b["real_time"] for b in report["benchmarks"]
              if b.get("aggregate_name") == "median"}
    print("panel composite, median time of each (compose is the kernel in use)")
    for size, memcpy_target, mix_target in (("1920/480", 1.1, 3.0), ("5760/1080", 0.9, 1.8)):
        compose = median[f"compose/{size}"]
        memcpy = median[f"frame_memcpy/{size}"]
        mix = median[f"mix_channels/{size}"]
        plain = median[f"compose_with/plain/{size}"]
        frame = size.replace("/", "x")
        print(f"  {frame:9} compose {compose:7.1f} us, memcpy {memcpy:7.1f} us,"
              f" mixChannels {mix:7.1f} us, plain loop {plain:7.1f} us")
        print(f"  {'':9} compose / memcpy {compose / memcpy:.2f} (target: at most {memcpy_target}),"
              f" mixChannels / compose {mix / compose:.2f} (target: at least {mix_target})")
    whole = "1920/360"
    kernels = sorted({name.split("/")[1] for name in median if name.startswith("shrink_with/")})
    in_use = next(name for name in ("avx2", "sse2", "plain") if name in kernels)
    fastest = median[f"shrink_with/{in_use}/{whole}"]
    area = median[f"shrink_inter_area/{whole}"]
    print("5760x1080 shown at 1920x360, a third in both directions (block kernel)")
    print("  " + ", ".join(f"{name} {median[f'shrink_with/{name}/{whole}']:7.1f} us" for name in kernels)
          + f", cv::resize(INTER_AREA) {area:7.1f} us: {in_use} / library {fastest / area:.2f}")
    for framed, what in (("1917/360", "inside openbox's frame of a pixel, a third down"),
                         ("1918/359", "a factor that is not whole either way")):
        print(f"5760x1080 shown at {framed.replace('/', 'x')}, {what} (area kernel)")
        fractional = median[f"shrink_with/{in_use}/{framed}"]
        print("  " + ", ".join(f"{name} {median[f'shrink_with/{name}/{framed}']:7.1f} us" for name in kernels)
              + f": {in_use} against the third {fractional / fastest:.2f}")


if __name__ == "__main__":
    main()
