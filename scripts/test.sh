#!/bin/sh
# Sets up, builds and runs every test; prints ctest's summary.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
"$top/scripts/fuzz.sh" --build-only
cd "$top/build"
ctest -j "$(nproc)" --output-on-failure --timeout 900 "$@"
