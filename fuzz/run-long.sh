#!/usr/bin/env bash
# Long fuzzing runs with clang 14's libFuzzer; not part of the normal test run.
# Usage: fuzz/run-long.sh [seconds-per-target] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}; shift || true
bash scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_LIBFUZZER=ON -DVORN_SANITIZE="address;undefined" >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=($(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//'))
# Only the fuzz targets (and the libraries they link); CMAKE_BUILD_PARALLEL_LEVEL caps the jobs.
cmake --build build/fuzz --target "${targets[@]}"
for t in "${targets[@]}"; do
  c=fuzz/corpus/${t%_fuzz}; mkdir -p "$c"
  ./build/fuzz/fuzz/$t -max_total_time="$secs" -max_len=65536 "$c"
done
