#!/usr/bin/env bash
# CPU time and peak memory of a whole `vyra build <microservice>` against the
# emulator, whose operations finish on the first poll, beside the git work the
# build does (two release tags made and pushed over SSH, done here with the
# git tool). Goal: under 100 ms of CPU beyond the git work, peak memory under
# 50 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-5}"

# shellcheck source=bench/common.sh
. bench/common.sh

cat >"$scratch/fixture.yaml" <<'YAML'
operation_polls: 1
organisations:
  - id: acme
    domain: acme.example
    google_project_id: acme-org
    products:
      - id: pr
        google_project_id: acme-pr
        version: 1.0.0
        protocol_buffers:
          - package: acme.pr.resources.users.v1
YAML
start_emulator "$scratch/fixture.yaml"
sign_in
register_key
"$vyra" get acme >/dev/null
"$vyra" get acme.pr >/dev/null
build_repo="$HOME/vyra.build/acme/build/pr"
define_repo="$HOME/vyra.build/acme/define"
mkdir -p "$build_repo/resources/users/v1/api"
echo 'FROM scratch' >"$build_repo/resources/users/v1/Dockerfile"
echo 'FROM scratch' >"$build_repo/resources/users/v1/api/Dockerfile"
git -C "$build_repo" add . && git -C "$build_repo" commit -q -m service

# cpu_and_rss COMMAND...: "<user+sys seconds> <peak KB>" of the command and
# the children it waited for.
cpu_and_rss() {
  /usr/bin/time -f "%U %S %M" -o "$scratch/time" "$@" >/dev/null 2>&1
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$scratch/time"
}

# ssh reads the known hosts of the account, not of $HOME, so both files are named.
export GIT_SSH_COMMAND="ssh -i $HOME/.ssh/vyra_build -o IdentitiesOnly=yes -o UserKnownHostsFile=$HOME/.ssh/known_hosts"
vyra_cpu=()
vyra_rss=()
git_cpu=()
for i in $(seq 1 "$runs"); do
  read -r cpu rss < <(cpu_and_rss "$vyra" build acme.pr.resources.users.v1)
  vyra_cpu+=("$cpu")
  vyra_rss+=("$rss")
  read -r cpu _ < <(cpu_and_rss sh -c "
    git -C '$build_repo' tag -a -m t bench.$i && git -C '$build_repo' push -q origin bench.$i &&
    git -C '$define_repo' tag -a -m t bench.$i && git -C '$define_repo' push -q origin bench.$i")
  git_cpu+=("$cpu")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
v="$(median "${vyra_cpu[@]}")"
g="$(median "${git_cpu[@]}")"
m="$(median "${vyra_rss[@]}")"
echo "vyra build (tags, pushes, Dockerfiles, RunBuild, one poll), median of $runs"
printf '  CPU of vyra build and its ssh:        %6.0f ms\n' "$(echo "$v * 1000" | bc)"
printf '  CPU of the same tags and pushes (git): %6.0f ms\n' "$(echo "$g * 1000" | bc)"
printf '  CPU beyond the git work:               %6.0f ms (goal: under 100 ms)\n' \
  "$(echo "($v - $g) * 1000" | bc)"
printf '  peak memory of vyra build:             %6.1f MB (goal: under 50 MB)\n' \
  "$(echo "scale=1; $m / 1024" | bc)"
