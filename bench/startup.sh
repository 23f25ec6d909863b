#!/usr/bin/env bash
# Start-up cost: the median wall time of `vyra --version`, `vyra --help`,
# `vyra completion bash` and the completion request a shell makes at TAB
# time, beside `git --version` and `/bin/true`, measured in one hyperfine
# run, with the ratios to git; the peak memory (median of five runs) and the
# page faults of `vyra --version` and `git --version`; and, from callgrind,
# the instructions of each and the share of each phase of a `vyra --version`,
# so that a regression names its cause.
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
  "$vyra --version" "$vyra --help" "$vyra completion bash" "$vyra __complete build --" \
  "git --version" "/bin/true" \
  >/dev/null

peak_kb() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | sed -n 3p
}
faults() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %R "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | sed -n 3p
}
vyra_kb="$(peak_kb "$vyra" --version)"
git_kb="$(peak_kb git --version)"
vyra_faults="$(faults "$vyra" --version)"
git_faults="$(faults git --version)"
# How much of the start-up order the release link follows is still in the
# program (scripts/startup-order writes it anew).
order_total="$(wc -l <cmake/startup-order.txt)"
order_found="$(nm --defined-only "$vyra" | awk '{print $3}' | LC_ALL=C sort -u |
  LC_ALL=C comm -12 - cmake/startup-order.txt | wc -l)"

# Instructions by callgrind (exact, unlike the wall time), with the program's
# phases as inclusive costs of the functions that begin them.
valgrind --tool=callgrind --callgrind-out-file="$scratch/vyra.cg" "$vyra" --version \
  >/dev/null 2>&1
valgrind --tool=callgrind --callgrind-out-file="$scratch/git.cg" git --version >/dev/null 2>&1
callgrind_annotate --inclusive=yes --threshold=100 "$scratch/vyra.cg" >"$scratch/vyra.txt" 2>/dev/null
callgrind_annotate --inclusive=yes --threshold=100 "$scratch/git.cg" >"$scratch/git.txt" 2>/dev/null

python3 - "$scratch" "$vyra_kb" "$git_kb" "$vyra_faults" "$git_faults" "$order_found" "$order_total" <<'PY'
import json, re, sys
scratch = sys.argv[1]
results = json.load(open(f"{scratch}/startup.json"))["results"]
median = {}
for r in results:
    words = r["command"].split()
    name = " ".join([words[0].rsplit("/", 1)[-1]] + words[1:])
    median[name] = r["median"] * 1000
git = median["git --version"]
for name in ("vyra --version", "vyra --help", "vyra completion bash", "vyra __complete build --"):
    print(f"{name:26s} median {median[name]:7.3f} ms   {median[name] / git:5.2f} x git  (goal <= 1.5)")
print(f"{'git --version':26s} median {git:7.3f} ms")
print(f"{'/bin/true':26s} median {median['true']:7.3f} ms")
vyra_kb, git_kb = int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: vyra --version {vyra_kb / 1024:5.1f} MB (goal <= 6), git --version {git_kb / 1024:5.1f} MB")
print(f"page faults: vyra --version {sys.argv[4]}, git --version {sys.argv[5]}")
print(f"start-up order: {sys.argv[6]} of its {sys.argv[7]} functions are still in the program "
      "(scripts/startup-order renews it)")

def inclusive(path):
    costs = {}
    total = 0
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        what = m.group(2)
        if "PROGRAM TOTALS" in what:
            total = value
            continue
        function = what.split(":", 1)[1] if ":" in what else what
        function = function.rsplit(" [", 1)[0]
        costs.setdefault(function, value)
    return total, costs

def cost(costs, prefix):
    return max((v for k, v in costs.items() if k.startswith(prefix)), default=0)

total, costs = inclusive(f"{scratch}/vyra.txt")
git_total, _ = inclusive(f"{scratch}/git.txt")
print(f"instructions: vyra --version {total:,}, git --version {git_total:,} "
      f"({total / git_total:.2f} x)")
start_main = cost(costs, "__libc_start_main")
main = cost(costs, "main")
phases = [
    ("loader (mapping, relocations)", cost(costs, "_dl_start")),
    ("static constructors", start_main - main),
    ("build settings", cost(costs, "vyra::settings::LoadBuildSettings(")),
    ("settings file", cost(costs, "vyra::settings::NewConfig(")),
    ("command tree", cost(costs, "vyra::app::NewCmdRoot(")),
    ("parse and run", cost(costs, "vyra::app::Execute(")),
]
rest = total - sum(value for _, value in phases)
for name, value in phases + [("the rest", rest)]:
    print(f"  {name:32s} {value:>10,}  {100 * value / total:5.1f} %")
PY
