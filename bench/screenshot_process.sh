#!/usr/bin/env bash
# bench/screenshot_process.sh [BUILD_DIR]: the whole --screenshot process, start to PNG, for the
# default and the failed stage, beside the program's start-up alone (--help) as the floor.
# Runs with no display; the build should be an optimised one (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
launcher="$build/src/hollowmere-launcher"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# bench/all reads the figures from JSON when it names a folder for them.
out=()
[ -n "${HM_BENCH_OUT_DIR:-}" ] && out=(--export-json "$HM_BENCH_OUT_DIR/hyperfine.json")
env -u DISPLAY -u WAYLAND_DISPLAY hyperfine --warmup 2 --runs 20 -N "${out[@]}" \
  --command-name "start-up only (--help)" "$launcher --help" \
  --command-name "screenshot downloading" "$launcher --screenshot $scratch/d.png --log $scratch/log" \
  --command-name "screenshot failed" \
  "$launcher --screenshot $scratch/f.png --at failed --log $scratch/log"
