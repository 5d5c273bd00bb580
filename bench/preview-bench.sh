#!/usr/bin/env bash
# Camera preview benchmark: builds an optimised preview_bench (no sanitizers),
# presents 1280x720 YUY2 frames scaled to picture areas of several sizes, and
# prints each time per frame beside ffmpeg scaling the same frames (bilinear,
# one thread, to 32-bit RGB) measured in the same run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/preview-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVIX_BENCH=ON -DQUORVIX_TESTS=OFF \
  -DQUORVIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j2 --target preview_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=${FRAMES:-200}
sizes=(1280x720 640x360 436x281)
args=()
for s in "${sizes[@]}"; do args+=(--size "$s"); done
# No window is shown: the offscreen platform is enough to present into a widget.
QT_QPA_PLATFORM=offscreen "$build/bin/preview_bench" "$work/frames.yuv" --frames "$frames" "${args[@]}" >"$work/ours"

printf '%-10s %14s %14s\n' "area" "Quorvix ms" "ffmpeg ms"
for s in "${sizes[@]}"; do
  ours=$(awk -v s="$s" '$1 == s { print $2 }' "$work/ours")
  # -benchmark reports the real time of the whole run; per frame it includes
  # ffmpeg's reading of the file, a small share at these sizes.
  rtime=$(ffmpeg -hide_banner -nostdin -benchmark -threads 1 -filter_threads 1 \
    -f rawvideo -pix_fmt yuyv422 -s 1280x720 -i "$work/frames.yuv" \
    -vf "scale=${s/x/:}:flags=bilinear,format=bgra" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  theirs=$(awk -v t="$rtime" -v n="$frames" 'BEGIN { printf "%.3f", t * 1000 / n }')
  printf '%-10s %14s %14s\n' "$s" "$ours" "$theirs"
done
