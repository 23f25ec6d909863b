#!/usr/bin/env bash
# `vyra deploy` to 1, 10 and 100 chosen deployments at once against the
# emulator, whose operations take a fixed number of polls: wall time, client
# CPU time and peak memory per count. Goals: wall time for 100 within 1.1x
# of the time for 1 (the workers run in parallel), client CPU per deployment
# under 5 ms, peak memory under 100 MB at 100.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/common.sh
. bench/common.sh

{
  printf 'operation_polls: 3\norganisations:\n  - id: acme\n    google_project_id: acme-org\n'
  printf '    products:\n      - id: pr\n        google_project_id: acme-pr\n        version: 1.0.0\n'
  printf '        deployments:\n'
  for i in $(seq 0 99); do
    printf '          - id: d%s\n            display_name: Deployment %s\n' "$i" "$i"
    printf '            environment: DEV\n            google_project_id: acme-pr-d%s\n' "$i"
  done
  printf '        neurons:\n          - id: resources-users-v1\n            versions:\n'
  printf '              - version: 1.0.0\n'
  printf '        protocol_buffers:\n          - package: acme.pr.resources.users.v1\n'
} >"$scratch/fixture.yaml"
start_emulator "$scratch/fixture.yaml"
sign_in

printf '%-12s %10s %12s %14s %10s\n' deployments "wall s" "CPU ms" "CPU ms/dep" "peak MB"
for count in 1 10 100; do
  answer="$(seq -s, 0 $((count - 1)))"
  start=$(date +%s.%N)
  echo "$answer" | /usr/bin/time -f "%U %S %M" -o "$scratch/time" \
    "$vyra" deploy acme.pr.resources.users.v1 >"$scratch/deploy-$count.log" 2>&1 || {
    echo "deploy to $count failed; see $scratch/deploy-$count.log" >&2
    cat "$scratch/deploy-$count.log" >&2
    exit 1
  }
  end=$(date +%s.%N)
  read -r user sys rss <"$scratch/time"
  awk -v c="$count" -v w="$(echo "$end - $start" | bc)" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "%-12d %10.2f %12.0f %14.2f %10.1f\n", c, w, (u+s)*1000, (u+s)*1000/c, r/1024 }'
done
