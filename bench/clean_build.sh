#!/usr/bin/env bash
# Time of a clean release build of the program alone, as a developer pays it
# after a fresh clone: configure a new build folder, then
# `cmake --build --target vyra` with one job per core and no compiler cache.
# Prints the wall time, the CPU time of every compile and link summed, and the
# ten slowest units (from ninja's log), so the next slow unit names itself.
#
#   bash bench/clean_build.sh [BUILD_DIR]     (default build/bench-clean)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench-clean}"
rm -rf "$dir"
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF -DVYRA_EMULATOR=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
started=$(date +%s.%N)
cmake --build "$dir" --target vyra -j "$(nproc)" >/dev/null
ended=$(date +%s.%N)
awk -v wall="$(echo "$ended - $started" | bc)" -v jobs="$(nproc)" '
  NR > 1 { t = ($2 - $1) / 1000; cpu += t; n++; print t, $4 > "/dev/stderr" }
  END { printf "clean release build of vyra: %.0f s wall on %d cores, %.0f s of compiles and links in %d steps\n", wall, jobs, cpu, n }
' "$dir/.ninja_log" 2> >(sort -rn | head -10 | awk '{printf "  %6.1f s  %s\n", $1, $2}' >"$dir/slowest.txt")
sleep 0.2
echo "slowest steps:"
cat "$dir/slowest.txt"
