#!/usr/bin/env bash
# Dockerfile discovery of `vyra build` on a generated tree of 100,000 files in
# 10,000 folders, beside `find <dir> -name Dockerfile -type f`; prints the
# medians and their ratio. Goal: at most 1.2x find.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF \
  -DVYRA_BENCHMARKS=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target bench_dockerfile_discovery >/dev/null

build/release/bench_dockerfile_discovery "${RUNS:-9}"
