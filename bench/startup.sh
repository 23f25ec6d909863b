#!/usr/bin/env bash
# Start-up cost: the median wall time of `vyra --version` beside
# `git --version` and `/bin/true`, measured in one hyperfine run, with the
# ratios. Goal: vyra at most 1.5x git.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch"
vyra="$PWD/build/release/vyra"
"$vyra" --version >/dev/null  # the first run makes the settings file

hyperfine --warmup 20 --runs "${RUNS:-300}" -N \
  --export-json "$scratch/startup.json" \
  "$vyra --version" "git --version" "/bin/true" >/dev/null

python3 - "$scratch/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"].split()[0].rsplit("/", 1)[-1]: r["median"] * 1000 for r in results}
vyra, git, true = median["vyra"], median["git"], median["true"]
print(f"vyra --version  median {vyra:7.3f} ms")
print(f"git --version   median {git:7.3f} ms")
print(f"/bin/true       median {true:7.3f} ms")
print(f"vyra / git  = {vyra / git:5.2f}  (goal <= 1.5)")
print(f"vyra / true = {vyra / true:5.2f}")
PY
