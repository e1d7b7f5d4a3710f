#!/usr/bin/env bash
# Delta benchmark: an update of a build of four large archives (512 MiB of random bytes each) and
# 2,000 small files, over http from nginx on loopback, in which version 2 changes every archive in
# one of three ways:
#   a  1 % of its bytes overwritten in scattered 4 KiB runs
#   b  1 MiB inserted in the middle
#   c  16 MiB appended
# For each case: bytes fetched (nginx's access log: body bytes sent, the index and the texts
# included), requests, wall time and peak memory (/usr/bin/time) of
#   launcher   tav-update with the block indexes (the archives assembled from the installed ones)
#   whole      tav-update from a copy of the same versions without indexes (whole-file fetching)
#   zsync      zsync -i OLD for each archive, with zsyncmake's control files beside the archives
#   casync     casync extract --seed=OLD for each archive, from a chunk store served by the same
#              nginx (casync's default chunk sizes)
# Each case runs twice: on loopback as fast as it goes, and on a simulated line of LINE_MBIT
# (default 1000) Mbit/s: nginx sends each answer at most at the line's rate divided by the
# launcher's download connections (8), so the launcher's connections together fill the line and a
# single connection gets its share, as on a real line shared that way. Loopback has no round trip
# time; the line simulates the rate only.
# Goals, printed beside the figures: the launcher fetches at most the smaller of zsync's and
# casync's bytes (its ratio to the bytes that really changed is printed too); the indexes are at
# most 1 % of the files they cover; the update's wall time at most zsync's, and on the line at
# most whole-file fetching's; peak memory under 64 MiB. tav-update runs with --no-flush (the peers
# do not flush either).
#   bench/delta.sh                     uses build/bin (the release preset)
#   BENCH_BUILD=<build folder> ARCHIVE_MIB=M SMALL_FILES=N CASES="a b c" LINE_MBIT=R bench/delta.sh
# Everything is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards;
# it needs about 12 times the archives' size of free space there (4.5 GiB at ARCHIVE_MIB=64).
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools tav-update tav-publish
for tool in nginx zsync zsyncmake casync python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
archive_mib="${ARCHIVE_MIB:-512}"
small_files="${SMALL_FILES:-2000}"
cases="${CASES:-a b c}"
line_mbit="${LINE_MBIT:-1000}"
# Bytes a second for one answer: the line shared by the launcher's 8 download connections.
line_rate=$((line_mbit * 1000000 / 8 / 8))

bench_workdir delta
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# 1. Version 1 and, per case, version 2 (its small files hard links to version 1's); the bytes
#    that really changed go to changed-CASE.txt.
python3 - "$work" "$archive_mib" "$small_files" "$cases" <<'PY'
import os, random, shutil, sys
work, mib, small, cases = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
size = mib << 20

def write_random(path, n, rng):
    with open(path, "wb") as f:
        while n:
            chunk = rng.randbytes(min(n, 8 << 20))
            f.write(chunk)
            n -= len(chunk)

rng = random.Random(1)
v1 = f"{work}/build-1"
os.makedirs(f"{v1}/archives")
for i in range(4):
    write_random(f"{v1}/archives/archive{i}.pak", size, rng)
for i in range(small):
    path = f"{v1}/data/{i % 20:02d}/file{i:05d}.dat"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_random(path, 4096 + rng.randrange(60000), rng)

for case in cases:
    v2 = f"{work}/build-2{case}"
    shutil.copytree(f"{v1}/data", f"{v2}/data", copy_function=os.link)
    os.makedirs(f"{v2}/archives")
    changed = 0
    for i in range(4):
        old, new = f"{v1}/archives/archive{i}.pak", f"{v2}/archives/archive{i}.pak"
        if case == "a":
            # 4 KiB runs at random offsets, one in each of as many distinct 4 KiB slots as make
            # 1 % of the bytes; runs of neighbouring slots may overlap, so the union is counted.
            shutil.copyfile(old, new)
            slots = size // 4096
            starts = sorted(slot * 4096 + (rng.randrange(4096) if slot + 1 < slots else 0)
                            for slot in rng.sample(range(slots), size // 100 // 4096))
            with open(new, "r+b") as f:
                for start in starts:
                    f.seek(start)
                    f.write(rng.randbytes(4096))
            end = 0
            for start in starts:
                changed += start + 4096 - max(start, end)
                end = start + 4096
        elif case == "b":
            with open(old, "rb") as src, open(new, "wb") as dst:
                dst.write(src.read(size // 2))
                dst.write(rng.randbytes(1 << 20))
                shutil.copyfileobj(src, dst, 8 << 20)
            changed += 1 << 20
        else:
            shutil.copyfile(old, new)
            with open(new, "ab") as f:
                f.write(rng.randbytes(16 << 20))
            changed += 16 << 20
    with open(f"{work}/changed-{case}.txt", "w") as f:
        f.write(f"{changed}\n")
PY

# 2. Published: version 1.0.0.1, and 2.0.0.N per case, with indexes under served/delta; a copy
#    without them (hard links) under served/whole; zsync's control files and casync's chunk store
#    and indexes beside them.
served="$work/served"
"$bin/tav-publish" "$work/build-1" "$served/delta" 1.0.0.1 >/dev/null 2>&1
n=0
for c in $cases; do
  n=$((n + 1))
  "$bin/tav-publish" "$work/build-2$c" "$served/delta" "2.0.0.$n" >/dev/null 2>&1
done
cp -al "$served/delta" "$served/whole"
rm -rf "$served"/whole/*/blocks "$served"/whole/*/blocks.txt "$served"/whole/*/coarse-blocks \
  "$served"/whole/*/coarse-blocks.txt
read -r http_port < <(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$http_port"
n=0
for c in $cases; do
  n=$((n + 1))
  mkdir -p "$served/zsync/$c" "$served/casync/$c"
  for i in 0 1 2 3; do
    # A URL relative to the control file, so the same file serves on loopback and on the line.
    (cd "$served/zsync/$c" &&
      zsyncmake -u "../../delta/2.0.0.$n/files/archives/archive$i.pak" -o "archive$i.zsync" \
        "$served/delta/2.0.0.$n/files/archives/archive$i.pak" >/dev/null 2>&1)
    casync make --store="$served/casync/store.castr" "$served/casync/$c/archive$i.caibx" \
      "$served/delta/2.0.0.$n/files/archives/archive$i.pak" >/dev/null
  done
done
rm -rf "$work"/build-*

# 3. nginx logging the body bytes of every answer.
log="$work/nginx/access.log"
bench_nginx "log_format bytes '\$request_method \$uri \$status \$body_bytes_sent';
  server { listen 127.0.0.1:$http_port; root $served; access_log $log bytes;
    location /line/ { alias $served/; limit_rate $line_rate; } }"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null && break
  sleep 0.1
done

# 4. Version 1 installed once; every run starts from a hard-linked copy of it (the launcher never
#    writes an installed file, and neither do zsync and casync, which write new outputs).
"$bin/tav-update" --install "$work/installed" --publish "$served/delta" --version 1.0.0.1 --no-flush >/dev/null

# measure CASE TOOL COMMAND...: one run from a fresh copy of version 1; appends a row to rows.txt
# (CASE is "a" on loopback, "a-line" on the line).
: >"$work/rows.txt"
measure() {
  local label="$1" tool="$2"
  shift 2
  rm -rf "$work/game" "$work/out"
  cp -al "$work/installed" "$work/game"
  mkdir -p "$work/out"
  sync
  : >"$log"
  if ! /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/run.txt" 2>&1; then
    echo "$label $tool failed:" >&2
    tail -5 "$work/run.txt" >&2
    return 1
  fi
  # The log is complete once an answer after the run's last one has been logged.
  curl -s -o /dev/null "$base/.barrier" || true
  read -r wall peak <"$work/time.txt"
  local bytes requests archive index
  bytes=$(awk '$2 != "/.barrier" { s += $4 } END { print s + 0 }' "$log")
  requests=$(awk '$2 != "/.barrier" { n++ } END { print n + 0 }' "$log")
  # What serves the archives alone: their ranges and indexes (everything zsync and casync fetch),
  # without the texts of the update (the manifest of 2,000 small files, the copy index).
  archive=$(awk '$2 ~ /\/archives\/|\/blocks|\/coarse-blocks|\/zsync\/|\/casync\// { s += $4 } END { print s + 0 }' "$log")
  # Of that, the launcher's block indexes (the coarse ones whole, ranges of the fine ones).
  index=$(awk '$2 ~ /\/blocks|\/coarse-blocks/ { s += $4 } END { print s + 0 }' "$log")
  echo "$label $tool $bytes $requests $wall $peak $archive $index" >>"$work/rows.txt"
}

n=0
for c in $cases; do
  n=$((n + 1))
  v="2.0.0.$n"
  for where in "" "-line"; do
    url="$base${where:+/line}"
    label="$c$where"
    measure "$label" launcher "$bin/tav-update" --install "$work/game" --publish "$url/delta" --version "$v" --no-flush
    grep -q "^note:" "$work/run.txt" && { echo "case $label: the launcher fell back:" >&2; grep "^note:" "$work/run.txt" >&2; }
    measure "$label" whole "$bin/tav-update" --install "$work/game" --publish "$url/whole" --version "$v" --no-flush
    measure "$label" zsync bash -c '
      for i in 0 1 2 3; do
        zsync -q -i "$1/archives/archive$i.pak" -o "$2/archive$i.pak" "$3/archive$i.zsync" || exit 1
      done' _ "$work/game" "$work/out" "$url/zsync/$c"
    measure "$label" casync bash -c '
      for i in 0 1 2 3; do
        casync extract --store="$3/casync/store.castr" --seed="$1/archives/archive$i.pak" \
          "$3/casync/'"$c"'/archive$i.caibx" "$2/archive$i.pak" || exit 1
      done' _ "$work/game" "$work/out" "$url"
  done
done

# 5. The table and the goals.
sum_sizes() { find "$@" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
index_bytes=$(sum_sizes "$served"/delta/2.0.0.*/blocks "$served"/delta/2.0.0.*/blocks.txt \
  "$served"/delta/2.0.0.*/coarse-blocks "$served"/delta/2.0.0.*/coarse-blocks.txt)
covered_bytes=$(sum_sizes "$served"/delta/2.0.0.*/files/archives)
echo "archives: 4 x $archive_mib MiB, $small_files small files; CASE-line: on a $line_mbit Mbit/s line ($line_rate bytes/s an answer)"
awk -v work="$work" -v index_bytes="$index_bytes" -v covered="$covered_bytes" '
  { key = $1 " " $2; bytes[key] = $3; req[key] = $4; wall[key] = $5; peak[key] = $6; arch[key] = $7; idx[key] = $8; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  END {
    printf "| case | tool | MiB fetched | of it for the archives | / changed | requests | wall s | peak MiB |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= n; i++) {
      c = order[i]
      base_case = c; sub(/-line$/, "", base_case)
      getline changed < (work "/changed-" base_case ".txt")
      close(work "/changed-" base_case ".txt")
      split("launcher whole zsync casync", tools, " ")
      for (t = 1; t <= 4; t++) {
        k = c " " tools[t]
        printf "| %s | %s | %.2f | %.2f | %.3f | %d | %.2f | %.1f |\n", c, tools[t], bytes[k] / 1048576, arch[k] / 1048576,
          arch[k] / changed, req[k], wall[k], peak[k] / 1024
      }
    }
    print ""
    printf "index: %.3f %% of the files it covers (goal <= 1 %%)\n", 100 * index_bytes / covered
    for (i = 1; i <= n; i++) {
      c = order[i]
      l = c " launcher"; best = arch[c " zsync"] < arch[c " casync"] ? arch[c " zsync"] : arch[c " casync"]
      printf "case %s: archive bytes %s min(zsync, casync) (%.2f MiB vs %.2f, of it %.2f of indexes; all texts included %.2f); wall %s zsync (%.2f s vs %.2f), %s whole-file (%.2f s)%s; peak %.1f MiB %s 64\n",
        c, arch[l] <= best ? "<=" : "ABOVE", arch[l] / 1048576, best / 1048576, idx[l] / 1048576, bytes[l] / 1048576,
        wall[l] <= wall[c " zsync"] ? "<=" : "ABOVE", wall[l], wall[c " zsync"],
        wall[l] <= wall[c " whole"] ? "<=" : "ABOVE", wall[c " whole"], c ~ /-line$/ ? " (goal on the line)" : "",
        peak[l] / 1024, peak[l] < 65536 ? "<" : "ABOVE"
    }
  }' "$work/rows.txt"
