#!/usr/bin/env bash
# Builds and runs every test: all tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the concurrency tests again under ThreadSanitizer. Tests start their own peers
# (private mosquitto brokers, socat ptys, FTP servers) on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vorn-ccache}
mkdir -p "$CCACHE_DIR"
# Paths relative to the checkout, so clones and worktrees share cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}
jobs=$(nproc)
# Tests that time things want a core of their own now and then.
tjobs=$(( jobs > 2 ? jobs - 1 : jobs ))

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

echo "== Build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE="address;undefined" >/dev/null
cmake --build build/asan -j "$jobs"

echo "== Tests (ASan + UBSan)"
ctest --test-dir build/asan -j "$tjobs" --output-on-failure --timeout 300 --no-tests=error

echo "== Build (ThreadSanitizer, concurrency tests)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread \
  -DVORN_CONCURRENCY_ONLY=ON >/dev/null
cmake --build build/tsan -j "$jobs"

echo "== Tests (ThreadSanitizer, concurrency tests)"
# gcc 12's ThreadSanitizer cannot cope with the kernel's full mmap randomisation.
setarch "$(uname -m)" -R ctest --test-dir build/tsan -L concurrency -j "$tjobs" --output-on-failure \
  --timeout 300 --no-tests=ignore
