#!/usr/bin/env bash
# make run: the test server with its own data, the server setting, an
# invitation for a new device, then the program in the foreground. Ctrl-C or
# quitting the program stops both.
#   run-local.sh BUILD_DIR PORT EMAIL
set -euo pipefail

build=$1
port=$2
email=$3

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run heeft een grafische sessie nodig: DISPLAY en WAYLAND_DISPLAY zijn niet gezet." >&2
  exit 1
fi

# A running Lockwren holds its instance lock; a second start of the program
# shows that one's window, and a second server would find its data in use.
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  instance_lock=$XDG_RUNTIME_DIR/lockwren/draait.lock
else
  instance_lock=${TMPDIR:-/tmp}/lockwren-$(id -u)/draait.lock
fi
if [ -e "$instance_lock" ] && ! flock -n "$instance_lock" true; then
  echo "Lockwren draait al; het venster van dat Lockwren komt nu naar voren."
  "$build/app/lockwren-app" || true
  exit 0
fi

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
server_data=$data_home/lockwren-testserver
mkdir -p "$server_data" "$config_home/lockwren"

server_out=$(mktemp)
"$build/testserver/lockwren-testserver" --listen "127.0.0.1:$port" --data "$server_data" --test-controls \
  > "$server_out" &
server_pid=$!
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -f "$server_out"
}
trap stop_server EXIT

# The server prints its address as its first line once it listens.
for _ in $(seq 1 100); do
  [ -s "$server_out" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "de testserver startte niet (is poort $port vrij?)" >&2
    exit 1
  fi
  sleep 0.1
done
address=$(head -n 1 "$server_out")
if [ -z "$address" ]; then
  echo "de testserver noemde na 10 s nog geen adres" >&2
  exit 1
fi
address=${address%/}
case $address in http://*) ;; *) address="http://$address" ;; esac

setting=$config_home/lockwren/server
if [ -f "$setting" ] && [ "$(head -n 1 "$setting")" != "$address" ]; then
  echo "serverinstelling $setting: $(head -n 1 "$setting") vervangen door $address"
else
  echo "serverinstelling $setting: $address"
fi
printf '%s\n' "$address" > "$setting"

totp="curl -s '$address/_test/totp?email=$email'"
if [ ! -e "$data_home/lockwren/kek.dpapi" ]; then
  reply_file=$(mktemp)
  status=$(curl -s -o "$reply_file" -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -d "{\"email\":\"$email\"}" "$address/_test/invitations") || true
  reply=$(cat "$reply_file")
  rm -f "$reply_file"
  token=$(printf '%s' "$reply" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  if [ "$status" = 200 ] && [ -n "$token" ]; then
    echo
    echo "Uitnodiging voor $email (plak deze link in Lockwren):"
    echo "  $address/uitnodiging#$token"
  elif [ "$status" = 409 ]; then
    echo
    echo "Er is al een account voor $email. Log in met dat adres en het gekozen wachtwoord op $address."
  else
    echo "de testserver gaf geen uitnodiging (HTTP ${status:-000}): $reply" >&2
    exit 1
  fi
fi
# Every later step asks a code too: logging in, a new password, signing a
# device out, and recovery (the mailed code).
echo
echo "Code uit de authenticator-app (geheim en huidige code; of scan de QR-code bij het aanmelden):"
echo "  $totp"
echo "Code uit de mail van Lockwren (bij herstel met je herstelcode):"
echo "  curl -s '$address/_test/mail?email=$email'"
echo
echo "Lockwren start. Het venster sluiten verbergt het alleen; stoppen kan met Afsluiten of Ctrl-C."
"$build/app/lockwren-app" || true
