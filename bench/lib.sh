# Shared by the benchmark scripts (sourced): a scratch folder with clean-up, free ports and
# a reference nginx run in the foreground under that folder.

# Sets $tmp (readable by nginx's worker) and $pids; everything started and the folder go at exit.
bench_scratch() {
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx <http block> [name]: nginx with one worker and the given http { } contents, its
# configuration, pid file, temporary files and logs under $tmp named after <name> ("nginx").
start_nginx() {
  local name=${2:-nginx}
  cat >"$tmp/$name.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/$name.pid;
error_log $tmp/$name-error.log;
events { worker_connections ${NGINX_WORKER_CONNECTIONS:-1024}; }
http {
  access_log off;
  client_body_temp_path $tmp/$name-body;
  proxy_temp_path $tmp/$name-proxy;
$1
}
CONF
  nginx -p "$tmp" -c "$tmp/$name.conf" &
  pids+=($!)
}

# wait_for_url <curl arguments...>: until curl gets any HTTP answer, at most 5 s.
wait_for_url() {
  for _ in $(seq 50); do curl -s -o /dev/null "$@" && return 0; sleep 0.1; done
  echo "no answer from: $*" >&2
  return 1
}
