#!/usr/bin/env bash
# Installs what is missing, builds the release build in build/, then starts
# the test host on this machine and the controller, which finds it.
# --no-test-host: only the controller, for a real network.
set -euo pipefail
cd "$(dirname "$0")"

for arg in "$@"; do
  case "$arg" in
    --no-test-host) ;;
    *) echo "usage: ./run.sh [--no-test-host]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
scripts/build-release.sh
exec scripts/start-controller.sh "$@"
