#!/usr/bin/env bash
# Cost of a platform call and of an operation poll through the client's own
# call path, beside the same calls made by a minimal client written against
# the same stubs, both against a vyra-emulator on loopback. Each client runs
# in its own process (CPU time, wall time per call, peak memory); the figures
# are medians of ROUNDS alternating runs. Goal: the client within 1.2x of the
# minimal one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF \
  -DVYRA_BENCHMARKS=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target vyra-emulator bench_platform_calls >/dev/null

calls="${CALLS:-2000}"
polls="${POLLS:-2000}"
rounds="${ROUNDS:-5}"

scratch="$(mktemp -d)"
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# No git host: builds of made-up commits are then taken as they come.
build/release/vyra-emulator start --data-dir "$scratch/emulator" --ssh-address "" \
  >"$scratch/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/emulator/env" ] && break
  sleep 0.1
done
# shellcheck disable=SC1091
. "$scratch/emulator/env"

for _ in $(seq 1 "$rounds"); do
  for client in vyra minimal; do
    build/release/bench_platform_calls "$client" "$VYRA_PRODUCTS_HOST" "$VYRA_CA_FILE" \
      "$calls" "$polls" >>"$scratch/runs.txt"
  done
done

python3 - "$scratch/runs.txt" "$calls" "$polls" "$rounds" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    client, *pairs = line.split()
    for key, value in (pair.split("=") for pair in pairs):
        runs.setdefault(client, {}).setdefault(key, []).append(float(value))
median = {c: {k: statistics.median(v) for k, v in m.items()} for c, m in runs.items()}
print(f"{sys.argv[2]} GetProduct calls and {sys.argv[3]} GetOperation polls per run, median of {sys.argv[4]} runs")
print(f"{'':16}{'vyra':>12}{'minimal':>12}{'ratio':>8}")
labels = [("call_cpu_us", "call CPU us"), ("call_wall_us", "call wall us"),
          ("poll_cpu_us", "poll CPU us"), ("poll_wall_us", "poll wall us"),
          ("peak_kb", "peak memory KB")]
for key, label in labels:
    ours, minimal = median["vyra"][key], median["minimal"][key]
    print(f"{label:16}{ours:12.1f}{minimal:12.1f}{ours / minimal:8.2f}")
print("goal: every ratio <= 1.2")
PY
