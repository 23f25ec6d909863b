#!/usr/bin/env bash
# Cost of a release: tagging a repository of 10,000 commits and pushing the tag
# over SSH, by the client's git module and by the git tool over the same SSH
# host of the emulator. Prints median wall times and their ratio. Goal: the
# client at most 1.1x the git tool (one process should not lose to two).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF \
  -DVYRA_BENCHMARKS=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target bench_git_tag_push >/dev/null

build/release/bench_git_tag_push "${RUNS:-7}" "${COMMITS:-10000}"
