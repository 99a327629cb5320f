#!/usr/bin/env bash
# make run's script for a fresh user, with the real test server and a stand-in
# for the program: the printed link is an invitation the server knows, the
# setting names the server, a later run prints no invitation, and the server
# stops with the program.
# Run: run_local_test.sh <lockwren-testserver>
set -euo pipefail

server=$(readlink -f "$1")
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run-local.sh
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

build=$root/build
mkdir -p "$build/testserver" "$build/app"
ln -s "$server" "$build/testserver/lockwren-testserver"
# The program's stand-in looks the printed invitation up while the server runs,
# as the window does with the pasted link.
cat > "$build/app/lockwren-app" <<'EOF'
#!/usr/bin/env bash
touch "$RUN_OUT.gestart"
link=$(sed -n 's|^  \(http://.*/uitnodiging#.*\)$|\1|p' "$RUN_OUT")
printf '%s\n' "$link" > "$RUN_OUT.link"
[ -n "$link" ] || exit 0
curl -s -X POST -H 'content-type: application/json' -d "{\"token\":\"${link#*#}\"}" \
  "${link%%/uitnodiging#*}/api/v1/invitations/lookup" > "$RUN_OUT.lookup"
EOF
chmod +x "$build/app/lockwren-app"

# A port that was free a moment ago: the server's own pick for port 0.
"$server" --listen 127.0.0.1:0 --data "$root/probe" > "$root/probe.out" &
probe=$!
for _ in $(seq 1 100); do [ -s "$root/probe.out" ] && break; sleep 0.1; done
kill -TERM "$probe"
wait "$probe" || true
port=$(sed -n '1s|.*:\([0-9]*\)/\?$|\1|p' "$root/probe.out")
address=http://127.0.0.1:$port
email=anna@example.org

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FOUT: $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }

# Runs the script as a fresh user whose home is $1; extra variables follow.
run() {
  local home=$1
  shift
  mkdir -p "$home"
  RUN_OUT=$root/out
  : > "$RUN_OUT"
  env -i PATH="$PATH" HOME="$home" RUN_OUT="$RUN_OUT" "$@" \
    bash "$script" "$build" "$port" "$email" > "$RUN_OUT" 2> "$root/err" && status=0 || status=$?
}

# No graphical session: a plain message and no server.
run "$root/a"
check "without a display it stops" test "$status" = 1
check "without a display it says why" contains "$root/err" "grafische sessie"

# A fresh user.
home=$root/b
run "$home" DISPLAY=:99
check "a fresh run ends 0" test "$status" = 0
check "the setting holds the address" test "$(cat "$home/.config/lockwren/server")" = "$address"
check "the setting is printed" contains "$RUN_OUT" "serverinstelling $home/.config/lockwren/server: $address"
check "the link is printed" grep -q "^  $address/uitnodiging#[A-Za-z0-9_-]\{16,\}$" "$RUN_OUT"
check "the link is an invitation for the e-mail address" contains "$RUN_OUT.lookup" "\"email\":\"$email\""
check "the authenticator command is printed" contains "$RUN_OUT" "curl -s '$address/_test/totp?email=$email'"
check "the server keeps its data under the user's data directory" \
  test -f "$home/.local/share/lockwren-testserver/server.sqlite3"
check "the server stops with the program" bash -c "! curl -s -o /dev/null '$address/_test/log'"

# A signed-in device, an earlier setting and the XDG directories set.
home=$root/c
mkdir -p "$home/data/lockwren" "$home/config/lockwren"
touch "$home/data/lockwren/kek.dpapi"
echo http://127.0.0.1:1 > "$home/config/lockwren/server"
run "$home" DISPLAY=:99 XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
check "a later run ends 0" test "$status" = 0
check "the earlier setting is named" \
  contains "$RUN_OUT" "serverinstelling $home/config/lockwren/server: http://127.0.0.1:1 vervangen door $address"
check "a signed-in device gets no invitation" test -z "$(cat "$RUN_OUT.link")"
check "a later run prints the authenticator command" contains "$RUN_OUT" "curl -s '$address/_test/totp?email=$email'"
check "a later run prints the mailed code's command" contains "$RUN_OUT" "curl -s '$address/_test/mail?email=$email'"
check "the server's data follows XDG_DATA_HOME" test -f "$home/data/lockwren-testserver/server.sqlite3"

# Lockwren already runs (it holds its instance lock): the run says so, starts
# no server and starts the program once more, which shows the running one.
home=$root/e
mkdir -p "$home/runtime/lockwren"
# The holder is the sleep itself, so that ending it frees the lock (and no
# orphan keeps the test's output open).
(exec 9> "$home/runtime/lockwren/draait.lock" && flock 9 && exec sleep 60) &
holder=$!
for _ in $(seq 1 100); do flock -n "$home/runtime/lockwren/draait.lock" true || break; sleep 0.1; done
rm -f "$root/out.gestart"
run "$home" DISPLAY=:99 XDG_RUNTIME_DIR="$home/runtime"
kill -TERM "$holder"
wait "$holder" 2>/dev/null || true
check "a second run ends 0" test "$status" = 0
check "a second run says Lockwren already runs" contains "$RUN_OUT" "Lockwren draait al"
check "a second run starts no server" bash -c "! grep -q serverinstelling '$RUN_OUT'"
check "a second run starts the program once more" test -e "$root/out.gestart"

# The port taken by another server.
"$server" --listen "127.0.0.1:$port" --data "$root/other" > "$root/other.out" &
other=$!
for _ in $(seq 1 100); do [ -s "$root/other.out" ] && break; sleep 0.1; done
run "$root/d" DISPLAY=:99
kill -TERM "$other"
wait "$other" || true
check "a taken port stops the run" test "$status" = 1
check "a taken port is named" contains "$root/err" "is poort $port vrij?"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "run-local: all checks passed"
