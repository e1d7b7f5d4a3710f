#!/usr/bin/env bash
# XPRESS Huffman codec benchmark: encode and decode throughput and ratio on a mixed corpus
# (C headers as text, generated game-like binary data, random bytes), beside gzip -6 on the same
# files, plus the decode time of the 64 MiB known-answer vector. Throughputs are MB/s (10^6
# bytes of plain data per CPU second); ratio is compressed size / plain size.
#   bench/xpress.sh                  uses build/bin/formats_benchmarks (the release preset)
#   BENCH_BUILD=<build folder> bench/xpress.sh
# The corpus is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools formats_benchmarks
tool="$bin/formats_benchmarks"

bench_workdir xpress
mkdir "$work/corpus"

# Text: 8 MiB of the system's C headers, in a fixed order.
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null \
  | head -c $((8 * 1024 * 1024)) >"$work/corpus/text" || true

python3 - "$work/corpus" <<'EOF'
# Game-like binary (8 MiB): item records, mesh vertices, palette textures with repeated tiles,
# and asset path strings, in the proportions of a typical data archive. Random: 4 MiB.
import math, random, struct, sys
out = sys.argv[1]
rng = random.Random(7)
game = bytearray()
for i in range(60000):  # 24-byte records
    game += struct.pack("<IHHffI", i, rng.randrange(12), rng.choice((0, 0, 1, 4)),
                        (i % 300) * 2.0 + rng.random() * 0.01, (i // 300) * 2.0, rng.randrange(100) * 5)
for i in range(90000):  # 32-byte vertices: position, normal, uv
    t = i * 0.01
    game += struct.pack("<8f", math.sin(t) * 10, math.cos(t * 0.7) * 10, t % 50,
                        round(math.sin(t), 2), round(math.cos(t), 2), 0.0, (i % 64) / 64, (i // 64 % 64) / 64)
tiles = [bytes(rng.choice((0x20, 0x21, 0x22, 0x80)) for _ in range(1024)) for _ in range(16)]
while len(game) < 7 * 1024 * 1024:  # 64x64 RGBA textures built from 1 KiB tiles, lightly noisy
    tile = bytearray(rng.choice(tiles))
    for _ in range(8):
        tile[rng.randrange(len(tile))] = rng.randrange(256)
    game += tile
folders = ["textures/env", "textures/chars", "meshes/props", "sounds/ambient", "maps/regions"]
while len(game) < 8 * 1024 * 1024:
    game += ("%s/%s_%03d.%s\0" % (rng.choice(folders), rng.choice(("rock", "tree", "wall", "orc", "wind")),
                                  rng.randrange(400), rng.choice(("dds", "mesh", "ogg", "map")))).encode()
open(out + "/game", "wb").write(game[:8 * 1024 * 1024])
open(out + "/random", "wb").write(rng.randbytes(4 * 1024 * 1024))
EOF

XPRESS_BENCH_CORPUS="$work/corpus" "$tool" --benchmark_filter='^Xpress' --benchmark_format=json \
  --benchmark_min_time=0.5 >"$work/xpress.json" 2>/dev/null

python3 - "$work" <<'EOF'
import json, os, resource, subprocess, sys
work = sys.argv[1]
corpus = os.path.join(work, "corpus")
results = {b["name"]: b for b in json.load(open(os.path.join(work, "xpress.json")))["benchmarks"]}

def cpu_seconds(args, stdin, stdout):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(stdin, "rb") as i, open(stdout, "wb") as o:
        subprocess.run(args, stdin=i, stdout=o, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

rows = []
for name in sorted(os.listdir(corpus)):
    path = os.path.join(corpus, name)
    size = os.path.getsize(path)
    enc = results["XpressEncode/" + name]
    dec = results["XpressDecode/" + name]
    gz = os.path.join(work, name + ".gz")
    gz_enc = min(cpu_seconds(["gzip", "-6", "-c"], path, gz) for _ in range(3))
    gz_dec = min(cpu_seconds(["gzip", "-dc"], gz, os.devnull) for _ in range(3))
    rows.append(dict(name=name, size=size, ratio=enc["ratio"], enc=enc["bytes_per_second"], dec=dec["bytes_per_second"],
                     gz_ratio=os.path.getsize(gz) / size, gz_enc=size / max(gz_enc, 1e-6), gz_dec=size / max(gz_dec, 1e-6)))

total = sum(r["size"] for r in rows)
mixed = dict(name="mixed", size=total)
for key in ("ratio", "gz_ratio"):
    mixed[key] = sum(r[key] * r["size"] for r in rows) / total
for key in ("enc", "dec", "gz_enc", "gz_dec"):
    mixed[key] = total / sum(r["size"] / r[key] for r in rows)
rows.append(mixed)

print("| input | MiB | xpress ratio | xpress enc MB/s | xpress dec MB/s | gzip -6 ratio | gzip enc MB/s | gzip dec MB/s |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for r in rows:
    print("| %s | %.1f | %.3f | %.1f | %.1f | %.3f | %.1f | %.1f |" % (
        r["name"], r["size"] / 1048576, r["ratio"], r["enc"] / 1e6, r["dec"] / 1e6,
        r["gz_ratio"], r["gz_enc"] / 1e6, r["gz_dec"] / 1e6))
vector = results["XpressDecode/vector_64MiB"]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[vector["time_unit"]]
print("64 MiB vector (one block, 32-bit match length): decoded in %.1f ms CPU" % (vector["cpu_time"] * scale))
EOF
