#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs each for a
# bounded time. Usage: fuzz/run_fuzz.sh [seconds per target, default 60]
# MERLON_FUZZ_BUILD picks the build folder (default: <repo>/build-fuzz).
# Exit status is non-zero when a target crashes, hangs or reports a sanitizer error; the input
# that did it is kept under <build>/fuzz-artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${MERLON_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMERLON_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target fuzz_json_reader fuzz_provisioning fuzz_tunnel_config fuzz_request_reader

# Each target's dictionary of tokens worth trying.
dict_for() {
    case "$1" in
        tunnel_config) echo tunnel_config.dict ;;
        request_reader) echo request_reader.dict ;;
        *) echo provisioning.dict ;;
    esac
}

mkdir -p "$build/fuzz-artifacts"
status=0
for target in json_reader provisioning tunnel_config request_reader; do
    corpus="$build/fuzz-corpus/$target"
    mkdir -p "$corpus"
    echo "== fuzz_$target for ${seconds}s"
    if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
        "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
        -dict="$root/fuzz/$(dict_for "$target")" -artifact_prefix="$build/fuzz-artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target"; then
        echo "!! fuzz_$target failed; see $build/fuzz-artifacts" >&2
        status=1
    fi
done
exit $status
