# Shared by the benchmarks that run vyra against the emulator: a release
# build, a scratch HOME, the emulator started with a fixture, and a signed-in
# builder. Source it from the repository's root; it sets `scratch`, `vyra`
# and HOME, and stops the emulator on exit.

bash scripts/install-deps >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null

scratch="$(mktemp -d)"
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home"
mkdir -p "$HOME"
vyra="$PWD/build/release/vyra"

# start_emulator FIXTURE_FILE: starts it with its git host and loads its exports.
start_emulator() {
  build/release/vyra-emulator start --data-dir "$scratch/platform" --fixture "$1" \
    --ssh-address auto 2>"$scratch/emulator.log" &
  emulator_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$scratch/platform/env" ] && break
    sleep 0.1
  done
  # shellcheck disable=SC1091
  . "$scratch/platform/env"
}

# sign_in: a stored sign-in for builder@acme.example and an SSH key (the first
# command makes one and stops; `login git` makes the one to keep).
sign_in() {
  local token
  token="$(python3 -c 'import base64,json
e=lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).decode().rstrip("=")
print(e({"alg":"RS256"})+"."+e({"email":"builder@acme.example","exp":4102444800})+".sig")')"
  printf 'auth:\n    access_token: access\n    id_token: %s\n    refresh_token: refresh\n' \
    "$token" >"$HOME/.vyra.yaml"
  "$vyra" get acme >/dev/null 2>&1 || true
  "$vyra" login git >/dev/null 2>&1
}

# register_key: pastes the key into the emulator's registration page.
register_key() {
  python3 - "$VYRA_CSR_WEB_URL/user/ssh_keys" "$VYRA_CA_FILE" "$HOME/.ssh/vyra_build.pub" <<'PYEOF'
import ssl, sys, urllib.parse, urllib.request
url, ca_file, key_file = sys.argv[1:4]
form = urllib.parse.urlencode({"email": "builder@acme.example", "key": open(key_file).read().strip()})
urllib.request.urlopen(url, data=form.encode(), context=ssl.create_default_context(cafile=ca_file), timeout=30)
PYEOF
}
