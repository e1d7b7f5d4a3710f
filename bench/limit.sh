#!/usr/bin/env bash
# Download-limit benchmark: LauncherApp --play (no window) updates a build of six 25 MB files
# (six downloads at once, all drawing from the one budget) from nginx on loopback with the
# player's download limit of 5 MB/s in its settings file, against aria2c with the same overall
# limit over eight connections and curl --limit-rate over one.
#   rate   the build's bytes over the time the limit governed: the limited run's wall time minus
#          an unlimited run's (start, hashing, installing and starting the game cost the same in
#          both; the unlimited download itself, a fraction of a second, is counted as overhead,
#          so the launcher's rate reads a little high, never low)
# Goal: the launcher's rate within 5 % of the limit. Each row takes the run closest to the
# limit of RUNS (default 3), since a busy machine only ever slows a download down.
#   bench/limit.sh [RUNS]            uses build/bin (the release preset)
#   BENCH_BUILD=<build folder> BENCH_LIMIT=<bytes per second> bench/limit.sh
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools LauncherApp tav-publish tav-fakegame
for tool in nginx aria2c curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
runs="${1:-3}"
limit="${BENCH_LIMIT:-5000000}"
files=6
file_bytes=25000000
total=$((files * file_bytes))

bench_workdir limit
bin="$(cd "$bin" && pwd)"
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# 1. The build: six files of noise and the stand-in game, published as 1.0.0.1.
mkdir -p "$work/build"
for i in $(seq "$files"); do head -c "$file_bytes" /dev/urandom >"$work/build/part$i.pak"; done
cp "$bin/tav-fakegame" "$work/build/Halvoria.exe"
"$bin/tav-publish" "$work/build" "$work/publish" 1.0.0.1 >/dev/null 2>&1
rm -rf "$work/build"
printf 'required=1.0.0.1\nmaintenance=false\n' >"$work/router.txt"

# 2. nginx on a free loopback port.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
bench_nginx "server { listen 127.0.0.1:$port; root $work/publish; }"
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/1.0.0.1/manifest.txt" && break
  sleep 0.05
done
url="http://127.0.0.1:$port"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# One unattended play from an empty game folder: its wall milliseconds. With a limit, the
# launcher's own settings file carries it.
#   play LIMIT
play() {
  rm -rf "$work/game" "$work/data" "$work/home" "$work/config"
  mkdir -p "$work/data/HalvoriaLauncher" "$work/home" "$work/config"
  if [ "$1" != 0 ]; then
    printf 'tav-launcher-settings 1\ndownload-limit %s\n' "$1" >"$work/data/HalvoriaLauncher/settings.txt"
  fi
  local start code=0
  start="$(now_ms)"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    "$bin/LauncherApp" --play --install "$work/game" --publish "$url/" --login-url https://login.localhost/ \
    --router-file "$work/router.txt" >"$work/play.out" 2>&1 || code=$?
  local elapsed=$(( $(now_ms) - start ))
  if [ "$code" != 0 ]; then
    echo "LauncherApp --play ended with $code:" >&2
    cat "$work/play.out" "$work/data/HalvoriaLauncher/launcher.log" >&2 2>/dev/null || true
    exit 1
  fi
  echo "$elapsed"
}

# A peer's download of the six files: its wall milliseconds.
peer() {
  rm -rf "$work/peer" && mkdir -p "$work/peer"
  local start
  start="$(now_ms)"
  "$@" >/dev/null 2>&1
  echo $(( $(now_ms) - start ))
}
list="$work/list"
: >"$list"
for i in $(seq "$files"); do printf '%s/1.0.0.1/files/part%s.pak\n' "$url" "$i" >>"$list"; done
curl_args=()
for i in $(seq "$files"); do curl_args+=(-o "$work/peer/part$i.pak" "$url/1.0.0.1/files/part$i.pak"); done

# 3. Warm-up (the page cache holds the published files from here on), then the runs.
play 0 >/dev/null
best() { sort -n | head -1; }
overhead="$(for _ in $(seq "$runs"); do play 0; done | best)"
launcher="$(for _ in $(seq "$runs"); do play "$limit"; done | best)"
aria="$(for _ in $(seq "$runs"); do
  peer aria2c -q -j8 -x1 --max-overall-download-limit="$limit" --allow-overwrite=true -d "$work/peer" -i "$list"
done | best)"
curl_ms="$(for _ in $(seq "$runs"); do peer curl -s --limit-rate "$limit" "${curl_args[@]}"; done | best)"

awk -v total="$total" -v limit="$limit" -v overhead="$overhead" -v launcher="$launcher" \
    -v aria="$aria" -v curl="$curl_ms" 'BEGIN {
  row = "| %s | %.2f s | %.2f MB/s | %.3f |\n"
  printf "| %d MB, limit %.1f MB/s | time the limit governed | rate | rate / limit (goal 0.95 to 1.05 for the launcher) |\n", total / 1e6, limit / 1e6
  printf "|---|---|---|---|\n"
  t = (launcher - overhead) / 1000
  printf row, "LauncherApp --play, 6 downloads (" overhead " ms unlimited run subtracted)", t, total / t / 1e6, total / t / limit
  t = aria / 1000
  printf row, "aria2c --max-overall-download-limit, 6 downloads", t, total / t / 1e6, total / t / limit
  t = curl / 1000
  printf row, "curl --limit-rate, one after another", t, total / t / 1e6, total / t / limit
}'
