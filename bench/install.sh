#!/usr/bin/env bash
# Install benchmark: an update of a 2 GiB, 20,000-file build in which 1 % of the files changed,
# and a repair of the intact build, both through tav-update, each against the plain tools doing
# the same amount of file work in the same run:
#   update  vs  cp -al of the game folder plus cp of the changed files    (goal: ratio <= 2.0)
#           (rsync -a --link-dest of the same tree printed beside it)
#   repair  vs  openssl dgst -sha256 over every file of the build        (goal: ratio <= 1.2)
#           (sha256sum printed beside it), and vs the launcher's own HashFile over every file
#           once, one after another as a repair hashes (bench-staging hash)  (goal: ratio <= 1.1)
# An update reads no installed content; a repair reads every byte once.
#   bench/install.sh                     uses build/bin (the release preset)
#   BENCH_BUILD=<build folder> BENCH_FILES=N BENCH_BYTES=B bench/install.sh
# Everything is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools tav-update tav-publish bench-staging
files="${BENCH_FILES:-20000}"
total="${BENCH_BYTES:-$((2 * 1024 * 1024 * 1024))}"

bench_workdir install
game="$work/Halvoria"
changed_list="$work/changed.txt"

# 1. Build 1.0.0.1, published and installed; 1.0.0.2 published beside it with 1 % of the files
#    changed (its unchanged files are hard links to 1.0.0.1's, as cheap to make as to remove).
python3 - "$work" "$files" "$total" <<'PY'
import hashlib, os, random, sys
work, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
pool = os.urandom(8 << 20)
average = total // files
build = os.path.join(work, "build")
for i in range(files):
    size = max(16, int(average * (0.5 + rng.random())))
    path = os.path.join(build, "data%02d" % (i % 40), "sub%d" % (i % 7), "file%05d.dat" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    start = rng.randrange(0, len(pool) - 1)
    body = (b"%016d" % i + (pool[start:] + pool)[:size - 16])[:size]
    with open(path, "wb") as f:
        f.write(body)
PY
"$bin/tav-publish" "$work/build" "$work/publish" 1.0.0.1 >/dev/null 2>&1
rm -rf "$work/build"
"$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.1 >/dev/null

python3 - "$work" "$files" "$changed_list" <<'PY'
import hashlib, os, sys
work, files, changed_list = sys.argv[1], int(sys.argv[2]), sys.argv[3]
one = os.path.join(work, "publish", "1.0.0.1")
two = os.path.join(work, "publish", "1.0.0.2")
lines = open(os.path.join(one, "manifest.txt"), "rb").read().split(b"\n")
out = [lines[0]]
step = 100  # 1 %
changed = []
for n, line in enumerate(l for l in lines[1:] if l):
    digest, size, path = line.split(b"\t")
    source = os.path.join(one, "files", path.decode())
    target = os.path.join(two, "files", path.decode())
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if n % step == 0:
        body = bytearray(open(source, "rb").read())
        body[len(body) // 2] ^= 0xFF
        open(target, "wb").write(body)
        digest = hashlib.sha256(body).hexdigest().encode()
        changed.append(path.decode())
    else:
        os.link(source, target)
    out.append(b"\t".join([digest, size, path]))
open(os.path.join(two, "manifest.txt"), "wb").write(b"\n".join(out) + b"\n")
open(changed_list, "w").write("\n".join(changed) + "\n")
PY
sync

seconds() { /usr/bin/time -f '%e' "$@" 2>&1 >/dev/null | tail -1; }

# 2. Update: the plain tools link the tree and copy the changed files.
baseline() {
  cp -al "$game" "$work/cp-al"
  (cd "$work/publish/1.0.0.2/files" && xargs -a "$changed_list" cp --parents -t "$work/cp-al/")
}
rsync_baseline() {
  rsync -a --link-dest="$game" "$game/" "$work/rsync/"
  (cd "$work/publish/1.0.0.2/files" && xargs -a "$changed_list" cp --parents -t "$work/rsync/")
}
export -f baseline rsync_baseline
export game work changed_list
cp_seconds="$(seconds bash -c baseline)"
# Not part of the goal: an update also deletes the build it replaced (one unlink per file), which
# the plain tools do not; this shows what that costs here.
rm_seconds="$(seconds rm -rf "$work/cp-al")"
rsync_seconds=n/a
if command -v rsync >/dev/null; then rsync_seconds="$(seconds bash -c rsync_baseline)"; fi
rm -rf "$work/rsync"
sync
# The same update once more without the flush before the swap, on a second game folder of the
# same build: syncfs writes out every dirty page of the disk, other programs' too, so its cost
# depends on what else runs on the machine.
cp -al "$game" "$work/Halvoria2"
sync
update_seconds="$(seconds "$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.2)"
noflush_seconds="$(seconds "$bin/tav-update" --install "$work/Halvoria2" --publish "$work/publish" --version 1.0.0.2 --no-flush)"
grep -q '^copied_files=[1-9]' "$game/.launcher/last_patch.txt"
copied="$(sed -n 's/^copied_files=//p' "$game/.launcher/last_patch.txt")"
linked="$(sed -n 's/^linked_files=//p' "$game/.launcher/last_patch.txt")"
sync

# 3. Repair of the intact build: every byte hashed once.
list="$work/files.txt"
(cd "$game" && find . -type f -not -path './.launcher/*' -print0 >"$list")
openssl_seconds="$(seconds bash -c "cd '$game' && xargs -0 -a '$list' openssl dgst -sha256")"
sha256sum_seconds="$(seconds bash -c "cd '$game' && xargs -0 -a '$list' sha256sum")"
hashfile_seconds="$("$bin/bench-staging" hash "$game" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')"
repair_seconds="$(seconds "$bin/tav-update" --install "$game" --publish "$work/publish" --version 1.0.0.2 --repair)"
repair_noflush_seconds="$(seconds "$bin/tav-update" --install "$work/Halvoria2" --publish "$work/publish" --version 1.0.0.2 --repair --no-flush)"
# The repair found the update's result intact.
grep -q '^copied_files=0$' "$game/.launcher/last_patch.txt"

bytes="$(du -sb "$game" | cut -f1)"
awk -v n="$files" -v b="$bytes" -v c="$copied" -v l="$linked" -v u="$update_seconds" -v cp="$cp_seconds" \
    -v rs="$rsync_seconds" -v rm="$rm_seconds" -v r="$repair_seconds" -v un="$noflush_seconds" -v rn="$repair_noflush_seconds" -v o="$openssl_seconds" -v s="$sha256sum_seconds" -v h="$hashfile_seconds" 'BEGIN {
  printf "| build | %d files, %.0f MiB; update fetched %d files, linked %d |\n", n, b / 1048576, c, l
  printf "|---|---|\n"
  printf "| tav-update (update) | %.2f s |\n", u
  printf "| tav-update (update) without the flush | %.2f s |\n", un
  printf "| cp -al + cp changed | %.2f s |\n", cp
  printf "| rsync -a --link-dest + cp changed | %s s |\n", rs
  printf "| (rm -rf of the linked tree, for comparison) | %.2f s |\n", rm
  printf "| update ratio to cp (goal <= 2.0) | %.2f (%.2f without the flush) |\n", (cp > 0 ? u / cp : 0), (cp > 0 ? un / cp : 0)
  printf "| tav-update --repair | %.2f s |\n", r
  printf "| tav-update --repair without the flush | %.2f s |\n", rn
  printf "| openssl dgst -sha256 | %.2f s |\n", o
  printf "| sha256sum | %.2f s |\n", s
  printf "| repair ratio to openssl (goal <= 1.2) | %.2f (%.2f without the flush) |\n", (o > 0 ? r / o : 0), (o > 0 ? rn / o : 0)
  printf "| HashFile over every file once | %.2f s |\n", h
  printf "| repair ratio to HashFile (goal <= 1.1) | %.2f (%.2f without the flush) |\n", (h > 0 ? r / h : 0), (h > 0 ? rn / h : 0)
}'
