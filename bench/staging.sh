#!/usr/bin/env bash
# Staging download benchmark: a 2 GiB build of 2,000 files (four of them 300 MiB, fetched as
# 128 MiB ranges) published in a folder on the same disk, downloaded into an empty staging folder
# with 8 threads, against `cp -r` of the same files in the same run.
# Goals: time at most 1.5 times that of cp -r; peak memory under 64 MiB.
# Each side runs three times, in alternating order (cp first, then the launcher first, then cp
# first), each run after `sync` has written the previous run's output back to the disk, so that
# neither side pays for the other's write-back; the table reports the best run of each side.
# (Dropping the page cache needs root, so both sides read the published build from it.)
#   bench/staging.sh                 uses build/bin/bench-staging (the release preset)
#   BENCH_BUILD=<build folder> BENCH_BYTES=<build size> bench/staging.sh
# The build is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools bench-staging
tool="$bin/bench-staging"

files=2000
total="${BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}"
big_files=4
# Four big files take about 60 % of the build, as 1.2 of 2 GiB.
big_bytes=$((total * 3 / 20 / 1048576 * 1048576))
connections=8
version=1.2.3.4

bench_workdir staging

"$tool" generate "$work/publish" "$version" "$files" "$total" "$big_files" "$big_bytes" >/dev/null
sync

# One timed run of each side: "<seconds> <peak KiB>", its output removed and written back first.
run_cp() {
  rm -rf "$work/cp-copy"
  sync
  local out
  out="$( { /usr/bin/time -f '%e %M' cp -r "$work/publish/$version/files" "$work/cp-copy"; } 2>&1 )"
  echo "$out"
}
run_launcher() {
  rm -rf "$work/download" "$work/staging"
  sync
  line="$( { /usr/bin/time -f 'time %e %M' "$tool" download "$work/publish" "$version" \
    "$work/download" "$work/staging" "$connections"; } 2>&1 )"
  # Every staged file must equal its published one.
  if ! diff -rq "$work/publish/$version/files" "$work/staging" >/dev/null; then
    echo "staging differs from the published build" >&2
    exit 1
  fi
  # The whole process, manifest reading included, as cp's figure is.
  sed -n 's/^time \([0-9.]*\) \([0-9]*\)$/\1 \2/p' <<<"$line"
}
: >"$work/cp-runs"
: >"$work/launcher-runs"
for round in 1 2 3; do
  if [ "$round" = 2 ]; then
    run_launcher >>"$work/launcher-runs"
    run_cp >>"$work/cp-runs"
  else
    run_cp >>"$work/cp-runs"
    run_launcher >>"$work/launcher-runs"
  fi
done
figure() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$line" | head -1; }
# The best run of each side (the least time), with that run's peak memory.
read -r seconds rss_kib < <(sort -n "$work/launcher-runs" | head -1)
read -r cp_seconds cp_kib < <(sort -n "$work/cp-runs" | head -1)
runs() { awk '{ printf "%s%s s", (NR > 1 ? ", " : ""), $1 }' "$1"; }
echo "runs in order: DownloadIntoStaging $(runs "$work/launcher-runs"); cp -r $(runs "$work/cp-runs")"

awk -v s="$seconds" -v c="$cp_seconds" -v r="$rss_kib" -v cr="$cp_kib" \
    -v n="$(figure files)" -v b="$(figure bytes)" -v k="$(figure connections)" \
    -v g="$(figure ranges)" 'BEGIN {
  printf "| build | %d files, %.0f MiB, %d threads, up to %d ranges per file |\n", n, b / 1048576, k, g
  printf "|---|---|\n"
  printf "| DownloadIntoStaging, best of 3 | %.2f s, peak RSS %.1f MiB |\n", s, r / 1024
  printf "| cp -r, best of 3 | %.2f s, peak RSS %.1f MiB |\n", c, cr / 1024
  printf "| ratio (goal <= 1.5) | %.2f |\n", (c > 0 ? s / c : 0)
  printf "| peak memory (goal < 64 MiB) | %.1f MiB |\n", r / 1024
}'
