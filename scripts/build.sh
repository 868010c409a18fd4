#!/bin/sh
# Configures and builds the tree with the sanitizers (the tree the tests and the demo run).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Debug -DVP_SANITIZE=ON >/dev/null
cmake --build "$top/build" -j "$(nproc)"
