# Shared by the benchmark scripts (sourced, never run by itself):
#   bench_tools TOOL...   sets $bin to the release build's bin folder (BENCH_BUILD overrides the
#                         build folder, default build/) and stops when a tool is missing there
#   bench_workdir NAME    sets $work to a fresh temporary folder (TMPDIR, default /tmp) that is
#                         removed when the script ends
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bench_tools() {
  bin="${BENCH_BUILD:-build}/bin"
  local tool
  for tool in "$@"; do
    if [ ! -x "$bin/$tool" ]; then
      echo "missing $bin/$tool: build the release preset first (scripts/bench does)" >&2
      exit 1
    fi
  done
}

bench_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/tav-bench-$1.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
}
