#!/usr/bin/env bash
# Builds the release build of the controller in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target QuillonController
