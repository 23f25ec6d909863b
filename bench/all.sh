#!/usr/bin/env bash
# Runs every benchmark, one after the other, each under a time limit, and ends
# with one table of their figures beside the goals. Each benchmark's own output
# is shown as it runs and kept in a log; a benchmark that fails or runs out of
# time is named in its rows and the others still run. Exits 0 whatever the
# figures are; only a broken set-up (no timeout or python3, no log folder)
# makes it fail.
#
#   bash bench/all.sh
#
# BENCH_TIMEOUT  seconds each benchmark may take (default 600)
# BUILD_TIMEOUT  seconds the release build before them may take (default 3600)
# BENCH_LOG_DIR  where the logs go (default build/bench-logs/<date-time>)
# Settings the benchmarks read themselves (RUNS, CALLS, ...) pass through.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

benchmarks=(startup platform_calls git_tag_push dockerfile_discovery build_command deploy_fanout)
bench_timeout="${BENCH_TIMEOUT:-600}"
build_timeout="${BUILD_TIMEOUT:-3600}"

for tool in timeout python3 tail; do
  if ! command -v "$tool" >/dev/null; then
    echo "all.sh: $tool is needed" >&2
    exit 1
  fi
done
log_dir="${BENCH_LOG_DIR:-$PWD/build/bench-logs/$(date +%Y%m%d-%H%M%S)}"
if ! mkdir -p "$log_dir"; then
  echo "all.sh: cannot make $log_dir" >&2
  exit 1
fi

started=$SECONDS
current_pid=""
interrupted=0
# shellcheck disable=SC2317  # called by the trap
on_signal() {
  interrupted=1
  if [ -n "$current_pid" ]; then kill -TERM "$current_pid" 2>/dev/null; fi
}
trap on_signal INT TERM

# run STEP LIMIT COMMAND...: runs the command in its own process group under
# `timeout` (which on expiry stops the whole group: emulator, ssh, git and
# all), shows its output as it comes (with quiet=1, only the end of it and
# only if it fails; label=TEXT names it instead of the command), keeps it in
# $log_dir/STEP.log and writes the exit status to $log_dir/STEP.rc (124 or
# 137: out of time).
run() {
  local step="$1" limit="$2" log="$log_dir/$1.log" rc from=$SECONDS
  shift 2
  echo
  echo "===== $step: ${label:-$*} (time limit ${limit} s, log $log)"
  : >"$log"
  timeout -k 30 "$limit" "$@" </dev/null >"$log" 2>&1 &
  current_pid=$!
  local tail_pid=""
  if [ "${quiet:-0}" != 1 ]; then
    tail -n +1 --pid="$current_pid" -f "$log" &
    tail_pid=$!
  fi
  wait "$current_pid"
  rc=$?
  # A signal ends the first wait early; the second waits for the stop.
  if [ "$interrupted" = 1 ]; then
    wait "$current_pid" 2>/dev/null
    rc=130
  fi
  current_pid=""
  if [ -n "$tail_pid" ]; then wait "$tail_pid" 2>/dev/null; fi
  if [ "${quiet:-0}" = 1 ] && [ "$rc" != 0 ]; then tail -n 40 "$log"; fi
  echo "$rc" >"$log_dir/$step.rc"
  case "$rc" in
    0) echo "===== $step: done in $((SECONDS - from)) s" ;;
    124 | 137) echo "===== $step: stopped at the time limit of ${limit} s" ;;
    130) echo "===== $step: interrupted" ;;
    *) echo "===== $step: failed with exit status $rc after $((SECONDS - from)) s" ;;
  esac
}

# The benchmarks build what they need themselves; building it all first, with
# a longer limit, keeps a rebuild after source changes out of their limits.
# shellcheck disable=SC2016  # expanded by the inner shell
quiet=1 label="release build of every target" run build "$build_timeout" bash -c '
  set -e
  bash scripts/install-deps >/dev/null
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF \
    -DVYRA_BENCHMARKS=ON >/dev/null
  cmake --build build/release -j "$(nproc)"'

for name in "${benchmarks[@]}"; do
  [ "$interrupted" = 1 ] && break
  run "$name" "$bench_timeout" bash "bench/$name.sh"
done

echo
python3 - "$log_dir" "$bench_timeout" "${benchmarks[@]}" <<'PY' | tee "$log_dir/summary.txt"
import os, re, sys

log_dir, limit, names = sys.argv[1], sys.argv[2], sys.argv[3:]

def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None

logs = {n: read(os.path.join(log_dir, n + ".log")) or "" for n in names}
status = {}
for n in names:
    rc = read(os.path.join(log_dir, n + ".rc"))
    status[n] = int(rc) if rc and rc.strip().lstrip("-").isdigit() else None

def find(name, pattern):
    """The groups of PATTERN's first match in the benchmark's output, or None."""
    m = re.search(pattern, logs[name], re.M)
    return m.groups() if m else None

def missing(name):
    """Why a figure of the benchmark is not there."""
    rc = status[name]
    if rc is None:
        return "not run"
    if rc in (124, 137):
        return f"stopped at the {limit} s limit"
    if rc == 130:
        return "interrupted"
    if rc != 0:
        return f"FAILED (exit {rc}), see {name}.log"
    return f"not in the output of {name}.sh"

rows = []

def row(what, name, figures, measured, goal, met):
    """A row; MEASURED and MET are functions of FIGURES, which may be None."""
    if figures is None:
        rows.append((what, missing(name), goal, "—"))
    else:
        rows.append((what, measured(*figures), goal, "yes" if met(*figures) else "no"))

# startup.sh: each vyra command at most 1.5x git; vyra --version at most 6 MB.
git = find("startup", r"^git --version\s+median\s+([\d.]+) ms")
for command in ("vyra --version", "vyra --help", "vyra completion bash",
                "vyra __complete build --"):
    figures = find("startup", rf"^{re.escape(command)}\s+median\s+([\d.]+) ms\s+([\d.]+) x git")
    row(f"start-up: `{command}` wall time", "startup",
        figures and git and figures + git,
        lambda ms, ratio, g: f"{ms} ms = {ratio}x git --version ({g} ms)",
        "<= 1.5x git", lambda ms, ratio, g: float(ratio) <= 1.5)
row("start-up: `vyra --version` peak memory", "startup",
    find("startup", r"peak memory: vyra --version\s+([\d.]+) MB.*git --version\s+([\d.]+) MB"),
    lambda mb, g: f"{mb} MB (git --version {g} MB)",
    "<= 6 MB", lambda mb, g: float(mb) <= 6)

# platform_calls.sh: every ratio to the minimal client at most 1.2.
for label, what, unit in (("call CPU us", "CPU per GetProduct call", "us"),
                          ("call wall us", "wall per GetProduct call", "us"),
                          ("poll CPU us", "CPU per GetOperation poll", "us"),
                          ("poll wall us", "wall per GetOperation poll", "us"),
                          ("peak memory KB", "peak memory", "KB")):
    row(f"platform calls: {what} vs minimal client", "platform_calls",
        find("platform_calls", rf"^{label}\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*$"),
        lambda ours, minimal, ratio, unit=unit: f"{ours} {unit} vs {minimal} {unit} = {ratio}x",
        "<= 1.2x minimal", lambda ours, minimal, ratio: float(ratio) <= 1.2)

# git_tag_push.sh: at most 1.1x the git tool.
ours = find("git_tag_push", r"^\s*vyra\b.*?([\d.]+) ms\s*$")
theirs = find("git_tag_push", r"^\s*git tag -a \+ git push\s+([\d.]+) ms")
ratio = find("git_tag_push", r"^\s*ratio vyra / git\s+([\d.]+)")
row("tag + push over SSH vs git tag -a + git push", "git_tag_push",
    ours and theirs and ratio and ours + theirs + ratio,
    lambda o, t, r: f"{o} ms vs {t} ms = {r}x",
    "<= 1.1x git", lambda o, t, r: float(r) <= 1.1)

# dockerfile_discovery.sh: at most 1.2x find.
ours = find("dockerfile_discovery", r"^Dockerfile discovery\s+median\s+([\d.]+) ms")
theirs = find("dockerfile_discovery", r"^find -name Dockerfile\s+median\s+([\d.]+) ms")
ratio = find("dockerfile_discovery", r"^ratio\s+([\d.]+)x")
row("Dockerfile discovery vs find -name Dockerfile", "dockerfile_discovery",
    ours and theirs and ratio and ours + theirs + ratio,
    lambda o, t, r: f"{o} ms vs {t} ms = {r}x",
    "<= 1.2x find", lambda o, t, r: float(r) <= 1.2)

# deploy_fanout.sh: wall for 100 within 1.1x of 1; client CPU per deployment
# under 5 ms; peak memory under 100 MB at 100.
fanout = {}
for count, wall, cpu, per, mb in re.findall(
        r"^(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s*$", logs["deploy_fanout"], re.M):
    fanout[int(count)] = (wall, cpu, per, mb)
one, hundred = fanout.get(1), fanout.get(100)
row("deploy fan-out: wall time at 100 vs at 1", "deploy_fanout",
    one and hundred and (hundred[0], one[0]),
    lambda w100, w1: f"{w100} s vs {w1} s = {float(w100) / float(w1):.2f}x",
    "<= 1.1x wall at 1", lambda w100, w1: float(w100) <= 1.1 * float(w1))
for count in (1, 10, 100):
    row(f"deploy fan-out: CPU per deployment at {count}", "deploy_fanout",
        fanout.get(count) and fanout[count][1:3],
        lambda cpu, per: f"{per} ms ({cpu} ms in all)",
        "< 5 ms", lambda cpu, per: float(per) < 5)
row("deploy fan-out: peak memory at 100", "deploy_fanout",
    hundred and hundred[3:],
    lambda mb: f"{mb} MB", "< 100 MB", lambda mb: float(mb) < 100)

# build_command.sh: under 100 ms of CPU beyond the git work, under 50 MB.
total = find("build_command", r"CPU of vyra build and its ssh:\s+(-?[\d.]+) ms")
git = find("build_command", r"CPU of the same tags and pushes \(git\):\s+(-?[\d.]+) ms")
beyond = find("build_command", r"CPU beyond the git work:\s+(-?[\d.]+) ms")
row("vyra build: CPU beyond the git work", "build_command",
    total and git and beyond and beyond + total + git,
    lambda b, t, g: f"{b} ms ({t} ms - git {g} ms)",
    "< 100 ms", lambda b, t, g: float(b) < 100)
row("vyra build: peak memory", "build_command",
    find("build_command", r"peak memory of vyra build:\s+([\d.]+) MB"),
    lambda mb: f"{mb} MB", "< 50 MB", lambda mb: float(mb) < 50)

header = ("what", "measured", "goal", "met?")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(header))
print(line(["-" * w for w in widths]))
for r in rows:
    print(line(r))
PY
echo
echo "all.sh took $((SECONDS - started)) s; logs and this table in $log_dir"
if [ "$interrupted" = 1 ]; then exit 130; fi
exit 0
