#!/usr/bin/env bash
# Tries the suite without an account: installs what is missing, builds, and starts the
# local file-storage service on loopback with a demo user and a few sample folders and
# files. Stop it with Ctrl+C (or kill the printed pid).
#
#   scripts/demo.sh [--port N] [--https]
#
# The service keeps its data in $VELMO_DEMO_DIR (default: ~/.cache/tarvik/demo-service).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$top/build}
port=0
https=0
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --https) https=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done

bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvik-testservice

data=${VELMO_DEMO_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/demo-service}
mkdir -p "$data"
chmod 700 "$data"
user=demo
password=${VELMO_DEMO_PASSWORD:-demo}

# The password goes in the service's environment, which only this user can read; a
# command line is visible to every user of the machine.
args=(--listen "127.0.0.1:$port" --data "$data/data" --sample-content)
if [ "$https" = 1 ]; then args+=(--make-certs "$data/certs"); fi

out=$(mktemp "$data/out.XXXXXX")
TARVIK_TESTSERVICE_USERS="$user:$password" "$build/testservice/tarvik-testservice" "${args[@]}" >"$out" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
trap 'exit 0' INT TERM

address=""
for _ in $(seq 1 100); do
  address=$(head -n 1 "$out" 2>/dev/null || true)
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "demo: the service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$address" ] || { echo "demo: the service did not report its address" >&2; exit 1; }

echo
echo "Velmo demo service is running."
echo "  address:  $address"
echo "  user:     $user"
echo "  password: $password"
if [ "$https" = 1 ]; then
  echo "  CA:       $(sed -n 's/^ca //p' "$out")  (trust this certificate in the client)"
fi
echo "  data:     $data/data"
echo "Stop it with Ctrl+C, or: kill $pid"
wait "$pid"
