#!/bin/sh
# Builds the benchmarks in Release (no sanitizers) and runs them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DVP_SANITIZE=OFF \
      -DVP_TESTS=OFF -DVP_BENCH=ON >/dev/null
cmake --build "$top/build-bench" -j "$(nproc)"
for b in "$top"/build-bench/bench/bench_*; do
    [ -x "$b" ] && "$top/build-bench/vdevice/vdevice" exec -- "$b" "$@"
done
# Those that drive a device from outside.
for b in "$top"/build-bench/bench/host_bench_*; do
    [ -x "$b" ] && "$b"
done
