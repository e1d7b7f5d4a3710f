# Shared by the benchmark scripts (sourced, never run by itself):
#   bench_tools TOOL...   sets $bin to the release build's bin folder (BENCH_BUILD overrides the
#                         build folder, default build/) and stops when a tool is missing there
#   bench_workdir NAME    sets $work to a fresh temporary folder (TMPDIR, default /tmp) that is
#                         removed when the script ends
#   bench_nginx SERVERS   starts nginx in the foreground of a background job with the given
#                         server blocks, its files under $work/nginx, and sets $nginx_pid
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

bench_nginx() {
  mkdir -p "$work/nginx/temp"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream; sendfile on; access_log off; keepalive_requests 100000;
  client_body_temp_path $work/nginx/temp/body; proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi; uwsgi_temp_path $work/nginx/temp/uwsgi; scgi_temp_path $work/nginx/temp/scgi;
  $1
}
CONF
  nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}
