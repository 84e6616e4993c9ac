#!/usr/bin/env bash
# Takes a picture of the controller's dialog under Xvfb and writes it as a PNG
# (default docs/dialog.png). Xvfb has no window manager, so the picture is the
# dialog's client area without a title bar. Builds the release build first
# when build/ has no controller; QUILLON_CONTROLLER names another executable.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/dialog.png}")"
exe="${QUILLON_CONTROLLER:-$root/build/app/QuillonController}"
if [ ! -x "$exe" ]; then
  "$root/scripts/build-release.sh"
fi

tmp="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 640x560x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "screenshot: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

# A configuration folder of its own, so no settings of the user's show.
mkdir -p "$tmp/cfg" "$tmp/home"
(cd "$tmp" && XDG_CONFIG_HOME="$tmp/cfg" HOME="$tmp/home" QT_QPA_PLATFORM=xcb exec "$exe") 2>"$tmp/app.log" &
app_pid=$!
window="$(timeout 60 xdotool search --sync --onlyvisible --name '^QuillonControllerGUI$' | head -n1 || true)"
[ -n "$window" ] || { echo "screenshot: the dialog did not appear" >&2; cat "$tmp/app.log" >&2; exit 1; }
sleep 1   # let the first paint finish

mkdir -p "$(dirname "$out")"
/usr/bin/import -display "$DISPLAY" -window "$window" "$out"

xdotool windowfocus --sync "$window" key Escape
wait "$app_pid" || true
app_pid=""
echo "screenshot: $out"
