#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The writer against ffmpeg's own still-to-clip on one 1920x1080 picture, the
# two timed in turns; prints the median times and their ratio. Like with like:
# ffmpeg makes 4:4:4 Motion-JPEG as the writer does, at its best quality.
# usage: bench/writer.sh BUILD_DIR
set -euo pipefail
clip_program=$(realpath "$1/clip/trimosa_clip")
rounds=7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 picture.png

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >ours
: >theirs
for _ in $(seq "$rounds"); do
    seconds env -u DISPLAY -u WAYLAND_DISPLAY "$clip_program" picture.png >>ours
    seconds ffmpeg -nostdin -y -loop 1 -i picture.png -frames:v 150 -r 30 -c:v mjpeg \
        -pix_fmt yuvj444p -q:v 1 out.avi >>theirs
done
ours=$(median <ours)
theirs=$(median <theirs)
printf 'writer, 150 frames of 1920x1080 (median of %d runs each)\n' "$rounds"
printf '  trimosa_clip   %6.3f s, %5.1f MB\n' "$ours" "$(echo "$(stat -c %s test.avi) / 1000000" | bc -l)"
printf '  ffmpeg         %6.3f s, %5.1f MB (4:4:4, -q:v 1)\n' "$theirs" \
    "$(echo "$(stat -c %s out.avi) / 1000000" | bc -l)"
printf '  ratio          %6.3f   (target: at most 0.40)\n' "$(echo "$ours / $theirs" | bc -l)"
