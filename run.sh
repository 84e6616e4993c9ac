#!/usr/bin/env bash
# Installs what is missing, builds the release build in build/ and starts the
# controller. --no-test-host: only the controller, for a real network.
set -euo pipefail
cd "$(dirname "$0")"

test_host=1
for arg in "$@"; do
  case "$arg" in
    --no-test-host) test_host=0 ;;
    *) echo "usage: ./run.sh [--no-test-host]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
scripts/build-release.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display (DISPLAY is not set); run it in a desktop session or under xvfb-run" >&2
  exit 1
fi

# The test host that answers discovery on this machine starts here once it
# can; until then the controller runs alone either way.
: "$test_host"

build/app/QuillonController
