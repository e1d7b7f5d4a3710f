#!/usr/bin/env bash
# Crash benchmark: tav-update is killed with SIGKILL at a random moment of an update (seeds 1..N,
# the moment uniform over the time a whole update takes), then run again to the end. Every seed
# must end with the game folder exactly the new build plus the player's files, and no folder
# beside it. Prints a table; exits 1 when any seed fails.
#   bench/crash_kill.sh                      50 seeds, tools from build/bin (the release preset)
#   BENCH_BUILD=<build folder> SEEDS=N bench/crash_kill.sh
# Everything is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools tav-update tav-publish
seeds="${SEEDS:-50}"

bench_workdir crash
game="$work/Halvoria"

# Two builds of 1,000 files (about 100 MiB); one file in ten and the large file change.
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
pool = os.urandom(4 << 20)
for generation in (1, 2):
    rng = random.Random(7)
    root = os.path.join(work, "build%d" % generation)
    for i in range(1000):
        size = rng.randrange(1000, 200000)
        salt = generation if i % 10 == 0 else 0
        path = os.path.join(root, "data%02d" % (i % 20), "file%04d.dat" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        start = (i * 7919 + salt * 104729) % (len(pool) - size)
        open(path, "wb").write(b"%08d%08d" % (i, salt) + pool[start:start + size])
    big = os.path.join(root, "big.pak")
    open(big, "wb").write((b"%016d" % generation) + pool * 5)
PY
for generation in 1 2; do
  "$bin/tav-publish" "$work/build$generation" "$work/publish" "1.0.0.$generation" >/dev/null 2>&1
done

"$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.1 >/dev/null
printf 'volume=3\n' >"$game/settings.ini"
mkdir -p "$game/screenshots" && printf 'picture' >"$game/screenshots/shot1.png"
cp -a "$game" "$work/pristine"
mkdir -p "$work/expected" && cp -a "$work/build2/." "$work/expected/"
cp -a "$game/settings.ini" "$game/screenshots" "$work/expected/"

reset() {
  rm -rf "$game" "$game.launcher-staging" "$game.launcher-old" "$game.launcher-download"
  cp -a "$work/pristine" "$game"
}

# How long one whole update takes.
reset
start=$(date +%s%N)
"$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.2 >/dev/null
span_us=$(( ($(date +%s%N) - start) / 1000 ))

killed=0
finished=0
failed=0
for seed in $(seq 1 "$seeds"); do
  reset
  moment_us=$(python3 -c "import random; r = random.Random($seed); print(r.randrange(0, $span_us + 1))")
  "$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.2 >/dev/null &
  pid=$!
  sleep "$(printf '%d.%06d' $((moment_us / 1000000)) $((moment_us % 1000000)))"
  kill -9 "$pid" 2>/dev/null || true
  if { wait "$pid"; } 2>/dev/null; then finished=$((finished + 1)); else killed=$((killed + 1)); fi
  ok=1
  "$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.2 >/dev/null || ok=0
  if [ "$ok" = 1 ] && ! diff -rq --exclude=.launcher "$work/expected" "$game" >/dev/null; then ok=0; fi
  for suffix in staging old download; do
    if [ -e "$game.launcher-$suffix" ]; then ok=0; fi
  done
  if [ "$(cat "$game/.launcher/version.txt" 2>/dev/null)" != "1.0.0.2" ]; then ok=0; fi
  if [ "$ok" = 0 ]; then
    failed=$((failed + 1))
    echo "seed $seed (kill after ${moment_us} us): the game folder is not the new build plus the player's files" >&2
  fi
done

printf '| seeds | killed during the update | finished before the kill | failed after the second run |\n'
printf '|---|---|---|---|\n'
printf '| %d | %d | %d | %d |\n' "$seeds" "$killed" "$finished" "$failed"
printf '(an update takes %d ms here)\n' $((span_us / 1000))
[ "$failed" = 0 ]
