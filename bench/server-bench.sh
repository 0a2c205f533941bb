#!/usr/bin/env bash
# vesk-server beside nginx on loopback. Prints figures; asserts nothing.
#
#   bench/server-bench.sh [BUILD_DIR]      (default: build; needs nginx-light, curl,
#                                           python3-oauthlib: scripts/install-deps --bench)
#
# 1. Upload of a 1 GiB file through our multipart endpoint (curl -F, signed by a tiny
#    python3-oauthlib signer) beside nginx accepting `curl -T` (WebDAV PUT), with the
#    server's peak RSS (VmHWM) during the upload.
# 2. Download of the same file through the content URL (the 302 of download_file)
#    with `curl -o /dev/null` beside nginx serving it as a static file.
# 3. Listing requests per second of a folder of 1,000 entries, THREADS concurrent
#    keep-alive clients (python threads, each request signed), for SECONDS.
# Everything runs on loopback on free ports in a temporary folder; both servers are
# stopped by their PIDs. Environment: VESK_BENCH_SIZE_MB (1024), VESK_BENCH_RUNS (3),
# VESK_BENCH_THREADS (8), VESK_BENCH_SECONDS (10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
server_bin=$build/server/vesk-server
python=/usr/bin/python3 # Debian's, which sees python3-oauthlib
size_mb=${VESK_BENCH_SIZE_MB:-1024}
runs=${VESK_BENCH_RUNS:-3}
threads=${VESK_BENCH_THREADS:-8}
seconds=${VESK_BENCH_SECONDS:-10}
for tool in "$server_bin" /usr/sbin/nginx curl "$python"; do
  [[ -x $tool ]] || command -v "$tool" >/dev/null || { echo "server-bench: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesk-server-bench.XXXXXX")
server_pid= nginx_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The best of RUNS timings of a command that prints curl's time_total.
best_time() {
  local best= t
  for ((i = 0; i < runs; i++)); do
    t=$("$@")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

echo "server-bench: $(nproc) cores, file of $size_mb MiB, best of $runs runs, in $tmp"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$tmp/big.bin"
bytes=$(stat -c %s "$tmp/big.bin")

# --- vesk-server -------------------------------------------------------------------
"$server_bin" serve --data "$tmp/data" --http 127.0.0.1:0 --https 127.0.0.1:0 \
  --test-control 127.0.0.1:0 --ready-file "$tmp/ready" >"$tmp/server.log" 2>&1 &
server_pid=$!
for ((i = 0; i < 400; i++)); do [[ -s $tmp/ready ]] && break; sleep 0.05; done
[[ -s $tmp/ready ]] || { echo "server-bench: vesk-server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }
# shellcheck disable=SC1091
source "$tmp/ready"
eval "$("$server_bin" add-app --data "$tmp/data" bench | grep -E '^consumer_(key|secret)=[A-Za-z0-9]+$')"
printf 'bench-password\n' | "$server_bin" add-user --data "$tmp/data" bench >/dev/null 2>&1
"$server_bin" set-quota --data "$tmp/data" bench --total $((64 << 30)) --max-file $((8 << 30)) >/dev/null
token_json=$(curl -sS --max-time 30 -H 'Content-Type: application/json' \
  -d "{\"user\":\"bench\",\"consumer_key\":\"$consumer_key\"}" "http://127.0.0.1:$VESK_CONTROL_PORT/control/tokens")
export BENCH_KEY=$consumer_key BENCH_SECRET=$consumer_secret
BENCH_TOKEN=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["oauth_token"])' <<<"$token_json")
BENCH_TOKEN_SECRET=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["oauth_token_secret"])' <<<"$token_json")
export BENCH_TOKEN BENCH_TOKEN_SECRET
api=http://127.0.0.1:$VESK_HTTP_PORT
# sign METHOD URL: the URL with the OAuth parameters and signature in its query.
sign() {
  "$python" -c 'import os, sys
from oauthlib import oauth1
c = oauth1.Client(os.environ["BENCH_KEY"], client_secret=os.environ["BENCH_SECRET"],
    resource_owner_key=os.environ["BENCH_TOKEN"], resource_owner_secret=os.environ["BENCH_TOKEN_SECRET"],
    signature_type=oauth1.SIGNATURE_TYPE_QUERY)
print(c.sign(sys.argv[2], http_method=sys.argv[1])[0])' "$1" "$2"
}
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status"; }
# CPU time (user + system, in clock ticks) the server has used so far; steadier than wall
# time on a noisy machine. The comm field may hold blanks, so fields count from its ")".
cpu_ticks() { sed 's/.*) //' "/proc/$server_pid/stat" | awk '{ print $12 + $13 }'; }
tick_hz=$(getconf CLK_TCK)
rss_before=$(hwm)

upload_ours() {
  local url out
  url=$(sign POST "$api/1/fileops/upload_file?overwrite=True&root=kuaipan&path=%2Fbench%2Fbig.bin")
  local ticks=$(cpu_ticks)
  out=$(curl -sS --max-time 600 -o "$tmp/upload.json" -w '%{http_code} %{time_total}' \
    -F "file=@$tmp/big.bin;type=application/octet-stream" "$url")
  [[ ${out%% *} == 200 ]] || { echo "server-bench: upload answered ${out%% *}: $(cat "$tmp/upload.json")" >&2; exit 1; }
  echo "$(($(cpu_ticks) - ticks))" >>"$tmp/upload-ticks"
  echo "${out#* }"
}
up_ours=$(best_time upload_ours)
rss_after=$(hwm)

download_ours() {
  local url location out
  url=$(sign GET "$api/1/fileops/download_file?root=kuaipan&path=%2Fbench%2Fbig.bin")
  location=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code} %{redirect_url}' "$url")
  [[ ${location%% *} == 302 ]] || { echo "server-bench: download_file answered ${location%% *}" >&2; exit 1; }
  out=$(curl -sS --max-time 600 -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "${location#* }")
  [[ $out == "200 $bytes "* ]] || { echo "server-bench: content URL gave $out" >&2; exit 1; }
  echo "${out##* }"
}
down_ours=$(best_time download_ours)

# --- nginx ---------------------------------------------------------------------------
mkdir -p "$tmp/nginx/www/put" "$tmp/nginx/body" "$tmp/nginx/logs"
ln "$tmp/big.bin" "$tmp/nginx/www/big.bin"
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
    location /put/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }
  }
}
EOF
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for ((i = 0; i < 200; i++)); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

download_nginx() {
  local out
  out=$(curl -sS --max-time 600 -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
    "http://127.0.0.1:$nginx_port/big.bin")
  [[ $out == "200 $bytes "* ]] || { echo "server-bench: nginx gave $out" >&2; exit 1; }
  echo "${out##* }"
}
upload_nginx() {
  local out
  out=$(curl -sS --max-time 600 -o /dev/null -w '%{http_code} %{time_total}' -T "$tmp/big.bin" \
    "http://127.0.0.1:$nginx_port/put/big-$RANDOM.bin")
  [[ ${out%% *} == 201 || ${out%% *} == 204 ]] || { echo "server-bench: nginx PUT gave $out" >&2; exit 1; }
  rm -f "$tmp"/nginx/www/put/*
  echo "${out#* }"
}
down_nginx=$(best_time download_nginx)
up_nginx=$(best_time upload_nginx)

# --- listing -------------------------------------------------------------------------
"$python" - "$VESK_CONTROL_PORT" <<'EOF'
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
for i in range(1000):
    kind = "folders" if i % 10 == 0 else "files"
    conn.request("PUT" if kind == "files" else "POST",
                 f"/control/{kind}?user=bench&path=%2Flist%2Fentry%20{i:04d}", body=b"x" * (i % 100))
    r = conn.getresponse(); r.read()
    assert r.status == 200, r.status
EOF
listing=$("$python" - "$api" "$threads" "$seconds" <<'EOF'
import http.client, os, sys, threading, time, urllib.parse
from oauthlib import oauth1
api, threads, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
host = urllib.parse.urlsplit(api)
counts, errors = [0] * threads, [0] * threads
stop = time.monotonic() + seconds
def worker(n):
    c = oauth1.Client(os.environ["BENCH_KEY"], client_secret=os.environ["BENCH_SECRET"],
        resource_owner_key=os.environ["BENCH_TOKEN"], resource_owner_secret=os.environ["BENCH_TOKEN_SECRET"],
        signature_type=oauth1.SIGNATURE_TYPE_QUERY)
    conn = http.client.HTTPConnection(host.hostname, host.port, timeout=30)
    while time.monotonic() < stop:
        uri = c.sign(api + "/1/metadata/kuaipan%2Flist?page=1&page_size=1000")[0]
        parts = urllib.parse.urlsplit(uri)
        conn.request("GET", parts.path + "?" + parts.query)
        r = conn.getresponse()
        body = r.read()
        if r.status == 200 and b'"files_total":1000' in body:
            counts[n] += 1
        else:
            errors[n] += 1
            conn.close()
            conn = http.client.HTTPConnection(host.hostname, host.port, timeout=30)
ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
start = time.monotonic()
for t in ts: t.start()
for t in ts: t.join()
elapsed = time.monotonic() - start
print(f"{sum(counts) / elapsed:.0f} {sum(errors)}")
EOF
)

# --- figures -------------------------------------------------------------------------
d_ours=$(mbps "$bytes" "$down_ours"); d_nginx=$(mbps "$bytes" "$down_nginx")
u_ours=$(mbps "$bytes" "$up_ours"); u_nginx=$(mbps "$bytes" "$up_nginx")
echo
printf '%-58s %8s MB/s\n' "download, content URL of vesk-server (curl -o /dev/null)" "$d_ours"
printf '%-58s %8s MB/s\n' "download, nginx static file" "$d_nginx"
printf '%-58s %8s      (goal >= 0.80)\n' "download ratio vesk-server / nginx" "$(ratio "$d_ours" "$d_nginx")"
printf '%-58s %8s MB/s\n' "upload, vesk-server multipart (curl -F)" "$u_ours"
printf '%-58s %8s MB/s\n' "upload, nginx WebDAV PUT (curl -T)" "$u_nginx"
printf '%-58s %8s      (goal >= 0.80)\n' "upload ratio vesk-server / nginx" "$(ratio "$u_ours" "$u_nginx")"
printf '%-58s %8s      (each run: %s)\n' "vesk-server CPU seconds per GiB uploaded (user+sys)" \
  "$(sort -n "$tmp/upload-ticks" | head -1 | awk -v hz="$tick_hz" -v b="$bytes" '{ printf "%.2f", $1 / hz / (b / 1073741824) }')" \
  "$(awk -v hz="$tick_hz" -v b="$bytes" '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 / hz / (b / 1073741824) }' "$tmp/upload-ticks")"
printf '%-58s %8s MiB  (goal < 64; %s MiB before the upload)\n' "vesk-server peak RSS (VmHWM) after the uploads" \
  "$((rss_after / 1024))" "$((rss_before / 1024))"
printf '%-58s %8s req/s (%s errors)\n' "listing of 1,000 entries, $threads clients, ${seconds}s" ${listing}
