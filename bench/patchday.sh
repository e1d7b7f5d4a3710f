#!/usr/bin/env bash
# Patch-day benchmark: BENCH_PROCS tav-update processes at once, each a fresh install of
# a build of BENCH_FILES files and BENCH_BYTES bytes, then an update of every one of them to the
# next version with the two-level delta (block indexes with their coarse level), from three nginx
# download servers on loopback listed in download_servers.xml (served by a fourth nginx, the
# publish location the processes are given). Three runs:
#   healthy  all three servers up
#   first    the first server refusing connections from the start (nothing listens on its port)
#   second   the first refusing as before, and the second stopped (SIGTERM, which cuts its
#            transfers off) halfway through each phase, at half the healthy run's time of that
#            phase; it is started again for the next phase. With the first server healthy the
#            second carries nothing, so the first stays down for the stop to hit transfers.
# Every process must end with exit 0 and a game folder byte-identical to the build (the launcher's
# own ".launcher" folder aside); the script fails otherwise.
# Printed per run and phase: wall seconds, processes that ended with 0, game folders identical to
# the build, the requests and MiB each server served (nginx's access logs; "list" is the location),
# the failed attempts (tav-update's "attempt failed at" lines, summed over the processes) and the
# peak resident memory of one process (/usr/bin/time). Goal: each faulty run (install and update
# together) within 1.5 times the healthy one.
# The build: BENCH_FILES / 125 archives (at least 2) holding 3/4 of the bytes, each with its block
# indexes, and small files holding the rest (0.5 to 1.5 times their mean size). The next version
# overwrites 1 % of every archive in scattered 4 KiB runs, replaces 5 % of the small files, removes
# 1 % and adds 1 %. tav-update runs with --no-flush, as in the other benchmarks.
#   bench/patchday.sh                     50 processes, 1,000 files, 1 GiB (build/bin, the release preset)
#   BENCH_BUILD=<build folder> BENCH_PROCS=8 BENCH_FILES=200 BENCH_BYTES=$((64 << 20)) bench/patchday.sh
# Everything is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards
# (kept when BENCH_KEEP is set, to read the logs); it needs about (2 x BENCH_PROCS + 4) x
# BENCH_BYTES of free space there (104 GiB at full scale: an update builds the changed archives
# beside the installed ones).
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools tav-update tav-publish
for tool in nginx curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
procs="${BENCH_PROCS:-50}"
files="${BENCH_FILES:-1000}"
bytes="${BENCH_BYTES:-$((1024 * 1024 * 1024))}"

bench_workdir patchday
declare -A server_pid=()
stop_all() {
  local name
  for name in "${!server_pid[@]}"; do kill "${server_pid[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop_all; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

# 1. The two versions, published with their block indexes (tav-publish writes them for the files
#    of at least 4 MiB).
python3 - "$work" "$files" "$bytes" <<'PY'
import os, random, shutil, sys
work, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(32)
archives = max(2, files // 125)
smalls = max(1, files - archives)
archive_size = (total * 3 // 4 // archives) // 4096 * 4096
small_mean = max(1, (total - archive_size * archives) // smalls)

def write_random(path, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while n:
            chunk = rng.randbytes(min(n, 8 << 20))
            f.write(chunk)
            n -= len(chunk)

v1, v2 = f"{work}/build-1", f"{work}/build-2"
for i in range(archives):
    write_random(f"{v1}/archives/archive{i}.pak", archive_size)
for i in range(smalls):
    write_random(f"{v1}/data/{i % 20:02d}/file{i:05d}.dat", rng.randrange(small_mean // 2, small_mean * 3 // 2 + 1))
shutil.copytree(v1, v2, copy_function=os.link)
for i in range(archives):
    path = f"{v2}/archives/archive{i}.pak"
    os.unlink(path)
    shutil.copyfile(f"{v1}/archives/archive{i}.pak", path)
    slots = archive_size // 4096
    with open(path, "r+b") as f:
        for slot in rng.sample(range(slots), max(1, slots // 100)):
            f.seek(slot * 4096)
            f.write(rng.randbytes(4096))
names = sorted(os.path.relpath(os.path.join(d, n), v2) for d, _, ns in os.walk(f"{v2}/data") for n in ns)
rng.shuffle(names)
step = max(1, smalls // 100)
for name in names[: 5 * step]:
    os.unlink(f"{v2}/{name}")
    write_random(f"{v2}/{name}", rng.randrange(small_mean // 2, small_mean * 3 // 2 + 1))
for name in names[5 * step : 6 * step]:
    os.unlink(f"{v2}/{name}")
for i in range(step):
    write_random(f"{v2}/data/new/added{i:05d}.dat", rng.randrange(small_mean // 2, small_mean * 3 // 2 + 1))
print(f"build: {archives} archives of {archive_size / 1048576:.1f} MiB, {smalls} small files of "
      f"{small_mean / 1024:.1f} KiB on average; version 2 changes 1 % of each archive and "
      f"{6 * step + step} small files")
PY
"$bin/tav-publish" "$work/build-1" "$work/publish" 1.0.0.1 >/dev/null
"$bin/tav-publish" "$work/build-2" "$work/publish" 1.0.0.2 >/dev/null
# What a game folder must hold afterwards: the digest of every file's digest, by path.
tree_digest() {
  (cd "$1" && find . -path ./.launcher -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) | sha256sum |
    cut -d' ' -f1
}
declare -A expected=([1.0.0.1]="$(tree_digest "$work/build-1")" [1.0.0.2]="$(tree_digest "$work/build-2")")
rm -rf "$work/build-1" "$work/build-2"

# 2. Four loopback ports: the location and the three download servers.
read -r port_list port_s1 port_s2 port_s3 < <(python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
mkdir -p "$work/location"
cat >"$work/location/download_servers.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<downloadServers>
  <downloadServer>http://127.0.0.1:$port_s1/</downloadServer>
  <downloadServer>http://127.0.0.1:$port_s2/</downloadServer>
  <downloadServer>http://127.0.0.1:$port_s3/</downloadServer>
</downloadServers>
XML
location="http://127.0.0.1:$port_list/"
declare -A port_of=([list]=$port_list [s1]=$port_s1 [s2]=$port_s2 [s3]=$port_s3)

# start_server NAME: one nginx (one process) on the name's port, logging "URI STATUS BYTES" for
# every answer to $work/nginx-NAME/access.log.
start_server() {
  local name="$1" dir="$work/nginx-$1" root="$work/publish"
  [ "$name" = list ] && root="$work/location"
  mkdir -p "$dir/temp"
  cat >"$dir/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; worker_rlimit_nofile 16384;
pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  default_type application/octet-stream; sendfile on; keepalive_requests 100000;
  log_format bytes '\$uri \$status \$body_bytes_sent';
  client_body_temp_path $dir/temp/body; proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi; uwsgi_temp_path $dir/temp/uwsgi; scgi_temp_path $dir/temp/scgi;
  server { listen 127.0.0.1:${port_of[$name]}; root $root; access_log $dir/access.log bytes; }
}
CONF
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  server_pid[$name]=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/${port_of[$name]}") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx $name did not start" >&2
  exit 1
}

stop_server() {
  local name="$1"
  [ -n "${server_pid[$name]:-}" ] || return 0
  kill -TERM "${server_pid[$name]}" 2>/dev/null || true
  wait "${server_pid[$name]}" 2>/dev/null || true
  unset "server_pid[$name]"
}

# phase RUN PHASE VERSION: every process at once against the running servers; appends a row to
# rows.txt: run phase wall ok identical failed peak, then requests and bytes per server.
: >"$work/rows.txt"
declare -A healthy_wall=()
phase() {
  local run="$1" name="$2" version="$3" i pid ok=0 identical=0 failed start end killer=""
  local -a pids=()
  for i in list s1 s2 s3; do [ -f "$work/nginx-$i/access.log" ] && : >"$work/nginx-$i/access.log"; done
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  start=$(date +%s.%N)
  for ((i = 0; i < procs; i++)); do
    if [ "$i" -eq 0 ]; then
      /usr/bin/time -f '%M' -o "$work/peak.txt" \
        "$bin/tav-update" --install "$work/game/$i" --publish "$location" --version "$version" --no-flush \
        >"$work/out/$i.txt" 2>&1 &
    else
      "$bin/tav-update" --install "$work/game/$i" --publish "$location" --version "$version" --no-flush \
        >"$work/out/$i.txt" 2>&1 &
    fi
    pids+=($!)
  done
  if [ "$run" = second ]; then
    (sleep "$(echo "${healthy_wall[$name]} / 2" | bc -l)" && kill -TERM "${server_pid[s2]}" 2>/dev/null) &
    killer=$!
  fi
  for pid in "${pids[@]}"; do
    if wait "$pid"; then ok=$((ok + 1)); fi
  done
  end=$(date +%s.%N)
  [ -z "$killer" ] || wait "$killer" || true
  [ "$run" = healthy ] && healthy_wall[$name]=$(echo "$end - $start" | bc -l)
  # The logs are complete once an answer after the run's last one has been logged.
  for i in list s1 s2 s3; do
    [ -n "${server_pid[$i]:-}" ] && kill -0 "${server_pid[$i]}" 2>/dev/null &&
      curl -s -o /dev/null "http://127.0.0.1:${port_of[$i]}/.barrier" || true
  done
  for ((i = 0; i < procs; i++)); do
    [ "$(tree_digest "$work/game/$i")" = "${expected[$version]}" ] && identical=$((identical + 1))
  done
  failed=$(cat "$work"/out/*.txt | grep -c '^attempt failed at' || true)
  local row="$run $name $(echo "$end - $start" | bc -l) $ok $identical $failed $(cat "$work/peak.txt")"
  for i in list s1 s2 s3; do
    if [ -f "$work/nginx-$i/access.log" ]; then
      row+=" $(awk '$1 != "/.barrier" { n++; s += $3 } END { print n + 0, s + 0 }' "$work/nginx-$i/access.log")"
    else
      row+=" 0 0"
    fi
  done
  echo "$row" >>"$work/rows.txt"
  if [ "$ok" -ne "$procs" ] || [ "$identical" -ne "$procs" ]; then
    echo "$run $name: $ok of $procs processes ended with 0, $identical game folders identical; one that failed:" >&2
    for ((i = 0; i < procs; i++)); do
      grep -q '^installed ' "$work/out/$i.txt" || { tail -5 "$work/out/$i.txt" >&2; break; }
    done
  fi
}

# 3. The runs.
for run in healthy first second; do
  rm -rf "$work/game"
  start_server list
  [ "$run" = healthy ] && start_server s1
  start_server s3
  for step in install:1.0.0.1 update:1.0.0.2; do
    start_server s2
    phase "$run" "${step%%:*}" "${step#*:}"
    stop_server s2
  done
  stop_server s1
  stop_server s3
  stop_server list
done

# 4. The table and the goal.
echo "$procs processes; $files files, $((bytes / 1048576)) MiB a build; three servers on loopback"
awk '
  function mib(b) { return sprintf("%.1f", b / 1048576) }
  {
    run = $1; wall[run] += $3
    printf "| %s | %s | %.2f | %d | %d | %d / %s | %d / %s | %d / %s | %d / %s | %d | %.1f |\n", $1, $2, $3, $4, $5,
      $8, mib($9), $10, mib($11), $12, mib($13), $14, mib($15), $6, $7 / 1024
    if (!(run in seen)) { seen[run] = 1; order[++n] = run }
  }
  BEGIN {
    print "| run | phase | wall s | exit 0 | identical | list req / MiB | s1 req / MiB | s2 req / MiB | s3 req / MiB | failed attempts | peak MiB |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
  }
  END {
    for (i = 1; i <= n; i++) {
      r = order[i]
      printf "%s: %.2f s in all", r, wall[r]
      if (r != "healthy") printf ", %.2f times the healthy run (goal: at most 1.5)", wall[r] / wall["healthy"]
      printf "\n"
    }
  }' "$work/rows.txt"
awk -v procs="$procs" '$4 != procs || $5 != procs { bad = 1 } END { exit bad }' "$work/rows.txt"
