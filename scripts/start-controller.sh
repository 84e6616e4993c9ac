#!/usr/bin/env bash
# Starts the controller the way ./run.sh does once the release build is
# there (the program test runs this script as it is): creates the per-user
# settings folder when it is missing, starts the test host on [::1] in demo
# mode (discovery, control and upload in one process, one sink and one
# playback target), then the controller, which finds the host. When the
# controller ends, or on Ctrl-C, the host is stopped by its process id.
# --no-test-host starts the controller alone. Exit status: the controller's.
# QUILLON_CONTROLLER names another executable than build/app/QuillonController.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="${QUILLON_CONTROLLER:-$root/build/app/QuillonController}"

test_host=1
for arg in "$@"; do
  case "$arg" in
    --no-test-host) test_host=0 ;;
    *) echo "usage: $0 [--no-test-host]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$exe" ]; then
  echo "start: no controller at $exe (scripts/build-release.sh builds it)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "start: no display (DISPLAY is not set); run it in a desktop session or under xvfb-run -a" >&2
  exit 1
fi

# The program saves its settings only into a folder that exists.
folder="$(/usr/bin/python3 "$root/scripts/settings-folder.py" "$exe")"
if [ -n "$folder" ] && [ ! -d "$folder" ]; then
  mkdir -p -- "$folder"
  echo "start: created the settings folder $folder" >&2
fi

if [ "$test_host" = 0 ]; then
  exec "$exe"
fi

tmp="$(mktemp -d)"
host_pid=""
stop_host() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
  rm -rf "$tmp"
}
trap stop_host EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The host reads commands from its stdin and ends at its end: this script
# holds the writing side, so the host also goes when the script is killed.
mkfifo "$tmp/host.in"
/usr/bin/python3 "$root/tests/host/quillon_host.py" --demo --bind ::1 --name "Quillon Test Host" \
  <"$tmp/host.in" >"$tmp/host.out" &
host_pid=$!
exec 3>"$tmp/host.in"
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$tmp/host.out")"
  [ -n "$port" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "start: the test host did not start (is UDP port 19642 on ::1 taken?)" >&2
  exit 1
fi
echo "start: test host on [::1]:$port, discovery on UDP 19642, process $host_pid" >&2

status=0
"$exe" || status=$?
exit "$status"
