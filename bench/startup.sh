#!/usr/bin/env bash
# Start-up cost: the median wall time of `vyra --version`, `vyra --help` and
# `vyra completion bash` beside `git --version` and `/bin/true`, measured in
# one hyperfine run, with the ratios to git, and the peak memory (median of
# five runs) of `vyra --version` and `git --version`.
# Goals: each vyra command at most 1.5x git; vyra --version at most 6 MB.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target vyra >/dev/null

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch"
vyra="$PWD/build/release/vyra"
"$vyra" --version >/dev/null  # the first run makes the settings file

hyperfine --warmup 20 --runs "${RUNS:-200}" -N \
  --export-json "$scratch/startup.json" \
  "$vyra --version" "$vyra --help" "$vyra completion bash" "git --version" "/bin/true" \
  >/dev/null

peak_kb() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | sed -n 3p
}
vyra_kb="$(peak_kb "$vyra" --version)"
git_kb="$(peak_kb git --version)"

python3 - "$scratch/startup.json" "$vyra_kb" "$git_kb" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
median = {}
for r in results:
    words = r["command"].split()
    name = " ".join([words[0].rsplit("/", 1)[-1]] + words[1:])
    median[name] = r["median"] * 1000
git = median["git --version"]
for name in ("vyra --version", "vyra --help", "vyra completion bash"):
    print(f"{name:22s} median {median[name]:7.3f} ms   {median[name] / git:5.2f} x git  (goal <= 1.5)")
print(f"{'git --version':22s} median {git:7.3f} ms")
print(f"{'/bin/true':22s} median {median['true']:7.3f} ms")
vyra_kb, git_kb = int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: vyra --version {vyra_kb / 1024:5.1f} MB (goal <= 6), git --version {git_kb / 1024:5.1f} MB")
PY
