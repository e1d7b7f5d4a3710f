#!/usr/bin/env bash
# Patching formats: HashFile over a 1 GiB file against `openssl dgst -sha256` of the same file in
# the same run (goal: at least 0.95 of its speed), and ParseManifest of 200,000 entries (time and
# peak heap). Runs the release build's formats_benchmarks; scripts/bench builds it first.
#   BENCH_BUILD=<build folder> bench/patching_formats.sh
set -euo pipefail
source "$(dirname "$0")/common.bash"
bench_tools formats_benchmarks
binary="$bin/formats_benchmarks"

bench_workdir patching-formats
file="$work/one-gib.bin"
# Incompressible content, so no layer underneath can shortcut the reads.
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
# Warm the page cache once so that both readers see the same cached file.
cat "$file" > /dev/null

# openssl: best of three runs, in milliseconds.
best_openssl=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  openssl dgst -sha256 "$file" > /dev/null
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$best_openssl" ] || [ "$elapsed" -lt "$best_openssl" ]; then best_openssl=$elapsed; fi
done

# One run per benchmark: the CSV reporter wants the same counters in every row.
hash_csv="$work/hash.csv"
parse_csv="$work/parse.csv"
TAV_BENCH_HASH_FILE="$file" "$binary" --benchmark_filter='^BM_HashFile' --benchmark_format=csv > "$hash_csv" 2> /dev/null
"$binary" --benchmark_filter='^BM_ParseManifest' --benchmark_format=csv > "$parse_csv" 2> /dev/null

# HashFile: best of its three repetitions; ParseManifest: its mean time and peak heap counter.
awk -F, -v openssl_ms="$best_openssl" '
  FNR == 1 { delete column; for (i = 1; i <= NF; i++) column[$i] = i; next }
  $1 ~ /^"BM_HashFile/ && $1 !~ /_(mean|median|stddev|cv)"$/ {
    t = $column["real_time"] + 0
    if (hash_ms == "" || t < hash_ms) hash_ms = t
  }
  $1 ~ /^"BM_ParseManifest/ {
    parse_ms = $column["real_time"] + 0
    peak = $column["\"peak_heap_MiB\""] + 0
    text = $column["\"text_MiB\""] + 0
  }
  END {
    gib = 1024
    printf "| measurement | result | goal |\n"
    printf "|---|---|---|\n"
    printf "| HashFile, 1 GiB file | %.0f ms (%.0f MiB/s) | |\n", hash_ms, gib * 1000 / hash_ms
    printf "| openssl dgst -sha256, same file | %.0f ms (%.0f MiB/s) | |\n", openssl_ms, gib * 1000 / openssl_ms
    ratio = openssl_ms / hash_ms
    printf "| HashFile speed / openssl speed | %.2f | >= 0.95 %s |\n", ratio, (ratio >= 0.95 ? "(met)" : "(missed)")
    printf "| ParseManifest, 200,000 entries (%.1f MiB text) | %.0f ms | |\n", text, parse_ms
    printf "| ParseManifest peak heap | %.1f MiB | |\n", peak
  }' "$hash_csv" "$parse_csv"
