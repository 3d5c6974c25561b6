#!/usr/bin/env bash
# System calls of the host side per framed TWN4 exchange, modes 2 (binary) and 1 (ASCII).
# strace without -f follows only the benchmark's main thread, which is the host; the
# simulator runs on a thread of its own. Two runs with 200 and 400 exchanges: their
# difference divided by 200 is the cost of one exchange, without the set-up.
#   bench/twn4_syscalls.sh [path to the twn4_bench program]
set -euo pipefail
bench=${1:-build/bench/bench/twn4_bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # mode exchanges -> "total read write ioctl"
    strace -c -o "$out/$1-$2" "$bench" --benchmark_filter="BM_Exchanges/$1/$2/" >/dev/null 2>&1
    awk '$NF=="total"{t=$4} $NF=="read"{r=$4} $NF=="write"{w=$4} $NF=="ioctl"{i=$4}
         END{print t+0, r+0, w+0, i+0}' "$out/$1-$2"
}
for mode in 2 1; do
    read -r t1 r1 w1 i1 <<<"$(count "$mode" 200)"
    read -r t2 r2 w2 i2 <<<"$(count "$mode" 400)"
    awk -v m="$mode" -v t=$((t2 - t1)) -v r=$((r2 - r1)) -v w=$((w2 - w1)) -v i=$((i2 - i1)) \
        'BEGIN{printf "mode %d: %.2f system calls per exchange (read %.2f, write %.2f, ioctl %.2f)\n",
               m, t/200, r/200, w/200, i/200}'
done
