#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The writer against ffmpeg's own still-to-clip on two 1920x1080 pictures, a
# smooth one and a grainy one, the two timed in turns; prints for each the
# quality the writer chose, the median times, the sizes, each clip's first
# frame against the picture (PSNR of red, green and blue, as FFmpeg decodes
# it) and the ratio of the times. Like with like: ffmpeg makes 4:4:4
# Motion-JPEG as the writer does, at its best quality (-q:v 2; -q:v 1 makes
# the same file).
# usage: bench/writer.sh BUILD_DIR
set -euo pipefail
clip_program=$(realpath "$1/clip/trimosa_clip")
rounds=7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ffmpeg's colour gradients, of five colours given (ffmpeg picks them at
# random unless told), with grain added to each of red, green and blue:
# faint (strength 1), as a photo of a smooth scene has, and heavy (12).
gradients=gradients=s=1920x1080:n=5:seed=3:c0=0x2b4c7e:c1=0xd9a566:c2=0x6f9a4b:c3=0xe8e2d0:c4=0x8a3b2f
picture() {
    ffmpeg -nostdin -v error -f lavfi \
        -i "$gradients,format=gbrp,noise=alls=$2:all_seed=1:allf=t,format=rgb24" -frames:v 1 "$1"
}

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

megabytes() { echo "$(stat -c %s "$1") / 1000000" | bc -l; }

# The PSNR of red, green and blue of the clip's first frame against the picture.
fidelity() {
    ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -frames:v 1 \
        -lavfi "[0:v]format=gbrp[clip];[1:v]format=gbrp[picture];[clip][picture]psnr" -f null - 2>&1 \
        | sed -n 's/.*PSNR r:\([^ ]*\) g:\([^ ]*\) b:\([^ ]*\) .*/\1 \2 \3/p' \
        | awk '{ printf "%.1f / %.1f / %.1f dB", $1, $2, $3 }'
}

printf 'writer, 150 frames of 1920x1080 (median of %d runs each), against ffmpeg at 4:4:4, -q:v 2\n' "$rounds"
for kind in smooth:1 grainy:12; do
    name=${kind%%:*}
    picture "$name.png" "${kind#*:}"
    : >ours
    : >theirs
    for _ in $(seq "$rounds"); do
        seconds env -u DISPLAY -u WAYLAND_DISPLAY "$clip_program" "$name.png" >>ours
        seconds ffmpeg -nostdin -y -loop 1 -i "$name.png" -frames:v 150 -r 30 -c:v mjpeg \
            -pix_fmt yuvj444p -q:v 2 out.avi >>theirs
    done
    # The quality, which ImageMagick reads from the frame's quantization tables.
    ffmpeg -nostdin -v error -y -i test.avi -frames:v 1 -c copy -f mjpeg frame.jpg
    ours=$(median <ours)
    theirs=$(median <theirs)
    printf '  %s picture\n' "$name"
    printf '    trimosa_clip %6.3f s, %6.1f MB, quality %s, R/G/B %s\n' "$ours" \
        "$(megabytes test.avi)" "$(identify -format %Q frame.jpg)" "$(fidelity test.avi "$name.png")"
    printf '    ffmpeg       %6.3f s, %6.1f MB,             R/G/B %s\n' "$theirs" \
        "$(megabytes out.avi)" "$(fidelity out.avi "$name.png")"
    printf '    ratio        %6.3f   (target: at most 0.40)\n' "$(echo "$ours / $theirs" | bc -l)"
done
