#!/usr/bin/env bash
# Staging download benchmark: a 2 GiB build of 2,000 files (four of them 300 MiB, fetched as
# 128 MiB ranges) published in a folder on the same disk, downloaded into an empty staging folder
# with 8 threads, against `cp -r` of the same files in the same run.
# Goals: time at most 1.5 times that of cp -r; peak memory under 64 MiB.
#   bench/staging.sh                 uses build/bin/bench-staging (the release preset)
#   BENCH_BUILD=<build folder> bench/staging.sh
# The build is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools bench-staging
tool="$bin/bench-staging"

files=2000
total=$((2 * 1024 * 1024 * 1024))
big_files=4
big_bytes=$((300 * 1024 * 1024))
connections=8
version=1.2.3.4

bench_workdir staging

"$tool" generate "$work/publish" "$version" "$files" "$total" "$big_files" "$big_bytes" >/dev/null
sync

# Both sides read the freshly written build from the page cache and write into it.
cp_out="$( { /usr/bin/time -f '%e %M' cp -r "$work/publish/$version/files" "$work/cp-copy"; } 2>&1 )"
read -r cp_seconds cp_kib <<<"$cp_out"
rm -rf "$work/cp-copy"
sync

line="$( { /usr/bin/time -f 'time %e %M' "$tool" download "$work/publish" "$version" \
  "$work/download" "$work/staging" "$connections"; } 2>&1 )"
figure() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$line" | head -1; }
# The whole process, manifest reading included, as cp's figure is.
seconds="$(sed -n 's/^time \([0-9.]*\) [0-9]*$/\1/p' <<<"$line")"
rss_kib="$(sed -n 's/^time [0-9.]* \([0-9]*\)$/\1/p' <<<"$line")"

# Every staged file must equal its published one.
if ! diff -rq "$work/publish/$version/files" "$work/staging" >/dev/null; then
  echo "staging differs from the published build" >&2
  exit 1
fi

awk -v s="$seconds" -v c="$cp_seconds" -v r="$rss_kib" -v cr="$cp_kib" \
    -v n="$(figure files)" -v b="$(figure bytes)" -v k="$(figure connections)" \
    -v g="$(figure ranges)" 'BEGIN {
  printf "| build | %d files, %.0f MiB, %d threads, up to %d ranges per file |\n", n, b / 1048576, k, g
  printf "|---|---|\n"
  printf "| DownloadIntoStaging | %.2f s, peak RSS %.1f MiB |\n", s, r / 1024
  printf "| cp -r | %.2f s, peak RSS %.1f MiB |\n", c, cr / 1024
  printf "| ratio (goal <= 1.5) | %.2f |\n", (c > 0 ? s / c : 0)
  printf "| peak memory (goal < 64 MiB) | %.1f MiB |\n", r / 1024
}'
