#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz and runs each one for
# SECONDS (default 60) on its corpus, seeded from the project's own formats and, when the
# main build has rendered it, from the recorded burst's metadata files.
#   scripts/fuzz.sh [SECONDS]      build, then run every target
#   scripts/fuzz.sh --build-only   build only
# Exits non-zero when a target finds a crash; its log and the input are in build-fuzz/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$top/build-fuzz"
"$top/scripts/setup.sh"
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DVP_SANITIZE=ON -DVP_TESTS=OFF -DVP_FUZZ=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target fuzz_all >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log"
    exit 1
}
[ "$seconds" = "--build-only" ] && exit 0

# The camera metadata library is static: programs that link the pipeline client library hold
# two identical copies of its tables, which ASan's ODR check reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_odr_violation=0"
corpus="$out/corpus"
rm -rf "$corpus/seeds"
mkdir -p "$corpus"
"$out/fuzz/fuzz_seeds" "$corpus/seeds"
# The burst's own metadata files; the first byte picks the loader (odd: frame file).
for f in "$top"/build/bursts/*/static_metadata_hal3.txt; do
    [ -f "$f" ] || continue
    { printf '\000'; cat "$f"; } >"$corpus/seeds/metadata_text/burst_static"
    { printf '\001'; cat "$(dirname "$f")/payload_burst_actual_hal3.txt"; } \
        >"$corpus/seeds/metadata_text/burst_frames"
done

mkdir -p "$out/logs" "$out/crashes"
failed=0
for bin in "$out"/fuzz/fuzz_*; do
    name=${bin##*/fuzz_}
    [ "$name" = seeds ] && continue
    mkdir -p "$corpus/$name"
    seeds="$corpus/seeds/$name"
    [ -d "$seeds" ] || seeds=""
    log="$out/logs/$name.log"
    if "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$out/crashes/$name-" "$corpus/$name" $seeds >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        echo "fuzz $name: ${runs:-?} runs, no crash"
    else
        failed=$((failed + 1))
        echo "fuzz $name: FAILED (log: $log)"
        grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -n 5
    fi
done
[ "$failed" -eq 0 ]
