#!/usr/bin/env bash
# Takes a picture of the controller's dialog after an upload and writes it as
# a PNG (default docs/dialog.png): under Xvfb, scripts/start-controller.sh
# starts the test host in demo mode on [::1] and the controller, as run.sh
# does; xdotool then presses "folder", types the path of an album made with
# sox into the file dialog, and once the upload has finished and the host
# plays, the window is captured with the title list filled and the time
# running. As root it runs in a network namespace of its own, so no other
# host is found and nothing leaves the machine. Xvfb has no window manager:
# the picture is the client area without a title bar. Builds the release
# build first when build/ has no controller; QUILLON_CONTROLLER names
# another executable.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/dialog.png}")"
exe="${QUILLON_CONTROLLER:-$root/build/app/QuillonController}"

if [ -z "${QUILLON_SCREENSHOT_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  export QUILLON_SCREENSHOT_NETNS=1
  exec unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$out"
fi
if [ -z "${QUILLON_SCREENSHOT_NETNS:-}" ]; then
  echo "screenshot: no private network namespace (not root); hosts on the network may show too" >&2
fi
if [ ! -x "$exe" ]; then
  "$root/scripts/build-release.sh"
fi

tmp="$(mktemp -d)"
xvfb_pid=""
run_pid=""
cleanup() {
  # The start script stops the test host itself; the group goes only if it hangs.
  if [ -n "$run_pid" ]; then kill -- "-$run_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

album="$tmp/music/Evening Album"
mkdir -p "$album" "$tmp/cfg" "$tmp/home"
make_track() {  # file, seconds, tone
  sox -D -n -r 44100 -b 16 -c 2 "$album/$1" synth "$2" sine "$3" fade 0.5 "$2" 0.5 vol 0.3
}
make_track "01 Morning Light.wav" 192 440
make_track "02 Harbour Lights.wav" 245 523
make_track "03 Long Way Home.wav" 168 392

Xvfb -displayfd 3 -screen 0 640x560x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "screenshot: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

# A configuration folder of its own, so no settings of the user's show.
(cd "$tmp/music" && XDG_CONFIG_HOME="$tmp/cfg" HOME="$tmp/home" QT_QPA_PLATFORM=xcb QUILLON_CONTROLLER="$exe" \
  exec setsid "$root/scripts/start-controller.sh") 2>"$tmp/app.log" &
run_pid=$!
fail() { echo "screenshot: $1" >&2; tail -n 30 "$tmp/app.log" >&2; exit 1; }
window="$(timeout 60 xdotool search --sync --onlyvisible --name '^QuillonControllerGUI$' | head -n1 || true)"
[ -n "$window" ] || fail "the dialog did not appear"

# "folder" (at 460,100) opens the file dialog; the album's path goes into its
# name field.
xdotool mousemove --window "$window" 500 111 click 1
chooser="$(timeout 30 xdotool search --sync --onlyvisible --name '^Find Directory$' | head -n1 || true)"
[ -n "$chooser" ] || fail "no file dialog"
xdotool windowfocus --sync "$chooser" type --delay 5 "$album"
xdotool windowfocus --sync "$chooser" key Return
for _ in $(seq 600); do
  grep -q 'upload :  "finish"' "$tmp/app.log" && break
  sleep 0.1
done
grep -q 'upload :  "finish"' "$tmp/app.log" || fail "the upload did not finish"
sleep 3.5   # the host reports the titles and plays; let the clock run

mkdir -p "$(dirname "$out")"
/usr/bin/import -display "$DISPLAY" -window "$window" "$out"

# "close" (at 460,40) ends the controller, and the start script the host.
xdotool mousemove --window "$window" 500 51 click 1
wait "$run_pid" || true
run_pid=""
echo "screenshot: $out"
