#!/usr/bin/env bash
# Window benchmark: LauncherApp (a folder publish location and a router file, so that it gets
# ready without patching, no --play) against bench-window, the same embedded page on the same
# custom scheme in a bare WebKitGTK window, each under this script's own Xvfb.
#   start:  from the process start to the moment the page says "ready" (its script runs and is
#           given the first view), polled every 10 ms the same way for both: LauncherApp's log
#           line "Launcher page: ready", the bare window's "page-ready". Both show the page in
#           the same state (an installed, up-to-date game; no news) and keep their data folders
#           (the web view's caches) from the warm-up run on.
#   memory: PSS (/proc/PID/smaps_rollup) summed over the process tree, WebKit's web and network
#           processes included, 3 s after the marker with the page idle
#   idle:   CPU time (user and system) of the whole process tree over two 30 s spans in one
#           extra run of each, the window focused and nobody touching it: from 3 s after the
#           marker, while the shop carousel still turns on its own (a turn every 6.5 s), and from
#           65 s, at rest (the page stops turning a minute after the player's last move)
# Goal: LauncherApp within 10 % of the bare window on start and memory, and the whole tree under
# 1 % of a core at rest. One untimed warm-up run each first.
#   bench/window.sh [RUNS]           (default 5) uses build/bin (the release preset)
#   BENCH_BUILD=<build folder> bench/window.sh
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools LauncherApp bench-window tav-fakegame tav-publish
runs="${1:-5}"
bench_workdir window
bin="$(cd "$bin" && pwd)"

for tool in Xvfb awk ps; do
  command -v "$tool" >/dev/null || { echo "bench/window.sh needs $tool" >&2; exit 1; }
done

# A private X server on a free display number, told by Xvfb itself.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 500); do [ -s "$work/display" ] && break; sleep 0.01; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }

mkdir -p "$work/source" "$work/home" "$work/config" "$work/data"
cp "$bin/tav-fakegame" "$work/source/Halvoria.exe"
echo a >"$work/source/a.txt"
"$bin/tav-publish" "$work/source" "$work/publish" 1.0.0.1 >/dev/null
printf 'required=1.0.0.1\nmaintenance=false\n' >"$work/router.txt"

export DISPLAY=":$(cat "$work/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 HOME="$work/home" \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset WAYLAND_DISPLAY
log="$work/data/HalvoriaLauncher/launcher.log"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# The PSS in KiB of PID and every process below it.
tree_pss() {
  local pids
  pids="$(ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (pid in parent) {
        for (p = pid; p != "" && p != 0; p = parent[p]) if (p == root) { print pid; break }
      }
    }')"
  local total=0 pid kib
  for pid in $pids; do
    kib="$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)"
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# "PID TICKS" for PID and every process below it: user and system time in clock ticks.
tree_ticks() {
  local pid
  for pid in $(ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (pid in parent) {
        for (p = pid; p != "" && p != 0; p = parent[p]) if (p == root) { print pid; break }
      }
    }'); do
    # The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk -v pid="$pid" '{ print pid, $12 + $13 }' || true
  done
}

# One run: "<milliseconds to the marker> <PSS KiB>" on standard output; with "idle" as a
# second argument also the CPU seconds of the tree over the turning span and the resting span.
#   measure launcher|bare [idle]
measure() {
  local kind="$1" idle="${2:-}" pid start out="$work/out" found=""
  rm -f "$log" "$out"
  start="$(now_ms)"
  if [ "$kind" = launcher ]; then
    "$bin/LauncherApp" --install "$work/game" --publish "$work/publish" \
      --login-url https://login.localhost/ --router-file "$work/router.txt" >"$out" 2>&1 &
  else
    "$bin/bench-window" "$work/bare-data" >"$out" 2>/dev/null &
  fi
  pid=$!
  for _ in $(seq 6000); do
    if [ "$kind" = launcher ]; then
      grep -q "Launcher page: ready" "$log" 2>/dev/null && found=1
    else
      grep -q "^page-ready" "$out" && found=1
    fi
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  local elapsed=$(( $(now_ms) - start ))
  if [ -z "$found" ]; then
    echo "$kind never reached its marker:" >&2
    cat "$out" "$log" >&2 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 3
  local pss cpu=""
  pss="$(tree_pss "$pid")"
  if [ -n "$idle" ]; then
    local span
    for span in turning resting; do
      # The resting span starts 65 s after the marker, 32 s after the turning one ended.
      [ "$span" = resting ] && sleep 32
      tree_ticks "$pid" >"$work/ticks-before"
      sleep 30
      tree_ticks "$pid" >"$work/ticks-after"
      # Only processes alive at both ends count: a process that came or went is not at rest.
      cpu="$cpu $(awk -v hz="$(getconf CLK_TCK)" 'NR == FNR { before[$1] = $2; next }
        ($1 in before) { total += $2 - before[$1] } END { printf "%.2f", total / hz }' \
        "$work/ticks-before" "$work/ticks-after")"
    done
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$elapsed $pss $cpu"
}

# The warm-up runs install the game (the launcher patches 1.0.0.1 once) and fill the caches.
measure launcher >/dev/null
measure bare >/dev/null

for run in $(seq "$runs"); do
  # Alternating sides, so that a load change on the machine falls on both.
  echo "launcher $(measure launcher)"
  echo "bare $(measure bare)"
done >"$work/figures"

# The idle figures, one run each: the turning span, then the resting one.
read -r turning_launcher idle_launcher < <(measure launcher idle | awk '{ print $3, $4 }')
read -r turning_bare idle_bare < <(measure bare idle | awk '{ print $3, $4 }')

awk -v runs="$runs" -v il="$idle_launcher" -v ib="$idle_bare" -v tl="$turning_launcher" -v tb="$turning_bare" '
  { ms[$1] += $2; pss[$1] += $3; if (!($1 in low) || $2 < low[$1]) low[$1] = $2 }
  END {
    lm = ms["launcher"] / runs; bm = ms["bare"] / runs
    lp = pss["launcher"] / runs / 1024; bp = pss["bare"] / runs / 1024
    printf "| %d runs each | start to marker (mean, best) | PSS of the tree, idle (mean) |\n", runs
    printf "|---|---|---|\n"
    printf "| LauncherApp | %.0f ms, %.0f ms | %.1f MiB |\n", lm, low["launcher"], lp
    printf "| bare WebKitGTK window | %.0f ms, %.0f ms | %.1f MiB |\n", bm, low["bare"], bp
    printf "| ratio (goal <= 1.10) | %.2f | %.2f |\n", (bm > 0 ? lm / bm : 0), (bp > 0 ? lp / bp : 0)
    printf "\n| focused and untouched, 30 s spans, one run each | turning (3 s to 33 s) | at rest (65 s to 95 s) | share of a core at rest |\n"
    printf "|---|---|---|---|\n"
    printf "| LauncherApp | %.2f CPU s | %.2f CPU s | %.2f %% |\n", tl, il, il / 30 * 100
    printf "| bare WebKitGTK window | %.2f CPU s | %.2f CPU s | %.2f %% |\n", tb, ib, ib / 30 * 100
    printf "| ratio (goal at rest: under 1 %% of a core) | %.2f | %.2f | |\n", (tb > 0 ? tl / tb : 0), (ib > 0 ? il / ib : 0)
  }' "$work/figures"
