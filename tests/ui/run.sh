#!/usr/bin/env bash
# Runs page test files with Node's test runner in a sealed room: a temporary HOME, XDG folders
# and TMPDIR, a private D-Bus session bus, and gnome-keyring-daemon on it with a login keyring
# unlocked with a throwaway password. Stations started by the tests store their API key there,
# never in a keyring of the machine's own. Everything goes when the run ends: the keyring
# daemon is ended by its pid, dbus-run-session ends its bus, the folder is removed.
#
#   tests/ui/run.sh [NODE-TEST-OPTION ...] [FILE.test.mjs ...]
#
# Without files it runs every tests/ui/*.test.mjs; options such as --test-name-pattern=RE go
# to `node --test` as they are.
#
# The tests read QV_STATION_BINARY (the station to start) and QV_BUILD_DIR (where screenshots
# go); see README.md beside this script. Exits with the test runner's status.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ ${QV_UI_ROOM:-} == "" ]]; then
  # Outside the room: make it, then run this script again inside a private bus.
  if [[ ! -d $here/node_modules/playwright-core ]]; then
    echo "run.sh: $here/node_modules is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
  # Options (such as --test-name-pattern=…) go to node as they are; files by absolute path.
  options=()
  files=()
  for a in "$@"; do
    if [[ $a == -* ]]; then options+=("$a"); else files+=("$(realpath -- "$a")"); fi
  done
  if [[ ${#files[@]} -eq 0 ]]; then files=("$here"/*.test.mjs); fi

  room=$(mktemp -d "${TMPDIR:-/tmp}/qv-ui.XXXXXX")
  trap 'rm -rf -- "$room"' EXIT
  mkdir -p "$room"/home/.local/share "$room"/home/.config "$room"/home/.cache "$room"/run \
    "$room"/tmp
  chmod 700 "$room"/run
  # A bus with no service folders, so nothing is started on it by activation.
  cat >"$room/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$room/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  # Not exec: the trap above removes the room when the run ends.
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY \
    QV_UI_ROOM="$room" HOME="$room/home" TMPDIR="$room/tmp" \
    XDG_DATA_HOME="$room/home/.local/share" XDG_CONFIG_HOME="$room/home/.config" \
    XDG_CACHE_HOME="$room/home/.cache" XDG_RUNTIME_DIR="$room/run" \
    dbus-run-session --config-file="$room/bus.conf" -- "$0" "${options[@]}" "${files[@]}" || status=$?
  exit "$status"
fi

# Inside the room, on the private bus. setpriv makes the kernel kill the keyring daemon should
# this shell die without reaching the cleanup below; it execs the daemon under the same pid.
# --unlock reads the login keyring's password from standard input up to its end and creates
# the keyring the first time; with an empty password it makes no login keyring at all.
printf 'pw' >"$QV_UI_ROOM/keyring.pw"
setpriv --pdeathsig KILL -- gnome-keyring-daemon --foreground --components=secrets --unlock \
  <"$QV_UI_ROOM/keyring.pw" >"$QV_UI_ROOM/keyring.log" 2>&1 &
keyring_pid=$!
stop_keyring() {
  kill -TERM "$keyring_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$keyring_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
}
trap stop_keyring EXIT

# The keyring is ready once the alias "default" names the login collection.
ready=0
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
    grep -q '/collection/login'; then
    ready=1
    break
  fi
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [[ $ready != 1 ]]; then
  echo "run.sh: gnome-keyring-daemon did not offer an unlocked login keyring:" >&2
  cat "$QV_UI_ROOM/keyring.log" >&2
  exit 1
fi

cd "$here"
status=0
node --test --test-reporter=spec "$@" || status=$?
exit "$status"
