#!/usr/bin/env bash
# Download benchmark: the launcher's downloads through tav-update from nginx on loopback, each case
# in one run beside its peers, each into its own download folder and verified by SHA-256:
#   big    one 2 GiB file in 128 MiB ranges over 8 connections, over http and over https, against
#          aria2c -x8 -s8 -k128M with its checksum option, and curl --parallel --parallel-max 8
#          over the 16 ranges followed by openssl dgst -sha256 of the joined parts
#   small  2,000 files of 64 KiB with 8 workers, against aria2c -j8 -i LIST with a checksum per
#          file, and curl -Z --parallel-max 8 followed by openssl dgst -sha256 of every file
# Goal: each launcher row at most the faster peer's time, peak memory under 64 MiB. tav-update
# runs with --no-flush (the peers do not flush either; the launcher flushes once per update, never
# per file) and also installs the build (hard-link staging and two renames), which the peers do not.
# Columns: wall seconds, CPU seconds (user + system), peak resident memory.
#   bench/download.sh                    uses build/bin (the release preset)
#   BENCH_BUILD=<build folder> BENCH_BIG_BYTES=B BENCH_FILES=N bench/download.sh
# Everything is generated in a temporary folder (TMPDIR, default /tmp) and removed afterwards.
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_tools tav-update tav-publish
for tool in nginx aria2c curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
big_bytes="${BENCH_BIG_BYTES:-$((2 * 1024 * 1024 * 1024))}"
files="${BENCH_FILES:-2000}"
range=$((128 * 1024 * 1024))

bench_workdir download
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# 1. The two builds, published: 1.0.0.1 is the big file, 2.0.0.1 the small files.
python3 - "$work" "$big_bytes" "$files" <<'PY'
import os, sys
work, big, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(f"{work}/big", exist_ok=True)
with open(f"{work}/big/big.pak", "wb") as f:
    left = big
    while left:
        chunk = os.urandom(min(left, 8 << 20))
        f.write(chunk)
        left -= len(chunk)
for i in range(files):
    path = f"{work}/small/data{i % 20:02d}/file{i:05d}.dat"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(65536))
PY
"$bin/tav-publish" "$work/big" "$work/publish" 1.0.0.1 >/dev/null 2>&1
"$bin/tav-publish" "$work/small" "$work/publish" 2.0.0.1 >/dev/null 2>&1
rm -rf "$work/big" "$work/small"

# 2. A test authority and nginx on two free loopback ports, http and https.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 2 -subj /CN=bench-authority 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/leaf.key" -out "$work/leaf.csr" \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null
read -r http_port https_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
bench_nginx "server { listen 127.0.0.1:$http_port; root $work/publish; }
  server { listen 127.0.0.1:$https_port ssl; ssl_certificate $work/leaf.pem; ssl_certificate_key $work/leaf.key;
           root $work/publish; }"
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null && break
  sleep 0.1
done
export SSL_CERT_FILE="$work/ca.pem"

# 3. The rows: measure LABEL TOOL COMMAND... runs the command once and prints a table row.
printf '%-16s %-10s %9s %9s %10s\n' case tool seconds cpu-s peak-MiB
measure() {
  local label="$1" tool="$2"
  shift 2
  rm -rf "$work/dl" && mkdir -p "$work/dl"
  sync
  if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1; then
    echo "$label $tool failed:" >&2
    tail -5 "$work/out.txt" >&2
    return 1
  fi
  read -r wall user system peak <"$work/time.txt"
  printf '%-16s %-10s %9.2f %9.2f %10.1f\n' "$label" "$tool" "$wall" "$(echo "$user + $system" | bc)" \
    "$(echo "scale=1; $peak / 1024" | bc)"
}

big_sha="$(cut -f1 <(sed -n 2p "$work/publish/1.0.0.1/manifest.txt"))"
ranges=$(((big_bytes + range - 1) / range))
for scheme in http https; do
  if [ "$scheme" = http ]; then base="http://127.0.0.1:$http_port"; else base="https://localhost:$https_port"; fi
  url="$base/1.0.0.1/files/big.pak"
  measure "big-$scheme" launcher "$bin/tav-update" --install "$work/dl/game" --publish "$base" --version 1.0.0.1 --no-flush
  measure "big-$scheme" aria2c aria2c -q -x8 -s8 -k128M --ca-certificate="$work/ca.pem" --checksum="sha-256=$big_sha" \
    -d "$work/dl" -o big.pak "$url"
  curl_args=()
  for ((i = 0; i < ranges; i++)); do
    first=$((i * range))
    last=$(((i + 1) * range - 1))
    [ "$last" -lt "$big_bytes" ] || last=$((big_bytes - 1))
    # Each range is its own operation: options before --next apply to its URL only.
    [ "$i" -eq 0 ] || curl_args+=(--next)
    curl_args+=(-sSf --cacert "$work/ca.pem" -r "$first-$last" -o "$work/dl/part$(printf %03d "$i")" "$url")
  done
  measure "big-$scheme" curl bash -c '
    curl --parallel --parallel-max 8 "${@:4}" &&
    [ "$(cat "$2"/part* | openssl dgst -sha256 -r | cut -d" " -f1)" = "$3" ]' _ "$work/ca.pem" "$work/dl" \
    "$big_sha" "${curl_args[@]}"
done

base="http://127.0.0.1:$http_port"
python3 - "$work" "$base" <<'PY'
import sys
work, base = sys.argv[1], sys.argv[2]
lines = open(f"{work}/publish/2.0.0.1/manifest.txt").read().splitlines()[1:]
with open(f"{work}/aria2.list", "w") as aria, open(f"{work}/curl.config", "w") as curl, \
     open(f"{work}/sums.txt", "w") as sums:
    for line in lines:
        digest, size, path = line.split("\t")
        url = f"{base}/2.0.0.1/files/{path}"
        aria.write(f"{url}\n  out={path}\n  checksum=sha-256={digest}\n")
        curl.write(f'url = "{url}"\noutput = "{work}/dl/{path}"\n')
        sums.write(f"{digest}  {path}\n")
PY
measure "small-http" launcher "$bin/tav-update" --install "$work/dl/game" --publish "$base" --version 2.0.0.1 --no-flush
measure "small-http" aria2c aria2c -q -j8 -i "$work/aria2.list" -d "$work/dl"
measure "small-http" curl bash -c '
  curl -sSf -Z --parallel-max 8 --create-dirs -K "$1" &&
  cd "$2" && find . -type f -print0 | xargs -0 openssl dgst -sha256 -r >/dev/null' _ "$work/curl.config" "$work/dl"
