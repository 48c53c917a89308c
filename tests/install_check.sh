#!/usr/bin/env bash
# Installs a finished build under a temporary prefix and checks what a desktop gets from it:
# both programs, a menu entry that validates and names them, the 256x256 icon it names, a
# station that reports the project's version, and a window whose WM_CLASS is the entry's
# StartupWMClass (so the desktop puts the running window under the menu entry).
# Usage: install_check.sh BUILD_DIR VERSION
set -euo pipefail

build=${1:?usage: install_check.sh BUILD_DIR VERSION}
version=${2:?usage: install_check.sh BUILD_DIR VERSION}
app_id=in.quorvane.vision

tmp=$(mktemp -d)
xvfb_pid=
station_pid=

# Ends one process we started: SIGTERM, up to 10 s to go, then SIGKILL.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 20); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  if [ -n "$station_pid" ]; then stop "$station_pid"; fi
  if [ -n "$xvfb_pid" ]; then stop "$xvfb_pid"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a ctest timeout still cleans up

fail() {
  echo "install_check: $*" >&2
  exit 1
}
# Any other command that fails ends the check with its line, never silently.
trap 'echo "install_check: line $LINENO failed: $BASH_COMMAND" >&2' ERR

prefix=$tmp/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
fi

entry=$prefix/share/applications/$app_id.desktop
icon=$prefix/share/icons/hicolor/256x256/apps/$app_id.png
for file in bin/quorvane-vision bin/qvenc share/applications/$app_id.desktop \
            share/icons/hicolor/256x256/apps/$app_id.png; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
for program in quorvane-vision qvenc; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done

# The validator exits 0 on warnings; here they fail the check too.
if ! report=$(desktop-file-validate "$entry" 2>&1) || grep -qE ': (error|warning): ' <<<"$report"; then
  fail "the desktop entry does not validate: $report"
fi

key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = quorvane-vision ] || fail "Exec is '$(key Exec)', not the installed quorvane-vision"
[ "$(key Icon)" = "$app_id" ] || fail "Icon is '$(key Icon)', not the installed $app_id.png"
wm_class=$(key StartupWMClass)
[ -n "$wm_class" ] || fail "the desktop entry has no StartupWMClass"

shape=$(identify -format '%m %wx%h' "$icon") || fail "the installed icon cannot be read"
[ "$shape" = "PNG 256x256" ] || fail "the installed icon is $shape, not a 256x256 PNG"

printed=$("$prefix/bin/quorvane-vision" --version) || fail "the installed station failed on --version"
grep -qF "$version" <<<"$printed" || fail "--version printed '$printed', not version $version"

# The installed station with a window on a private display. -displayfd: Xvfb picks a free
# display and writes its number once it accepts connections.
: >"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
display=
for _ in $(seq 40); do
  if [ "$(wc -l <"$tmp/display")" -gt 0 ]; then
    display=$(tr -dc 0-9 <"$tmp/display")
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=:$display
unset WAYLAND_DISPLAY

mkdir -p "$tmp/home"
HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
  "$prefix/bin/quorvane-vision" --data-dir "$tmp/data" >"$tmp/station.log" 2>&1 &
station_pid=$!

# Found by its full title: GTK's hidden leader window is named "Quorvane Vision" too.
title='"Quorvane Vision — Offline Exam Digitization"'
window=
for _ in $(seq 120); do
  # xwininfo ends with an X error when a window goes while it walks the tree, which GTK's
  # start-up windows do; that walk is simply tried again.
  tree=$(xwininfo -root -tree 2>/dev/null) || tree=
  window=$(awk -v t="$title" 'index($0, t) { print $1; exit }' <<<"$tree")
  [ -n "$window" ] && break
  kill -0 "$station_pid" 2>/dev/null ||
    fail "the installed station ended: $(cat "$tmp/station.log" "$tmp/xvfb.log")"
  sleep 0.5
done
[ -n "$window" ] || fail "the installed station showed no window within 60 s: $(cat "$tmp/station.log")"

# WM_CLASS(STRING) = "instance", "class": the desktop matches StartupWMClass against either.
classes=$(xprop -id "$window" WM_CLASS 2>&1) ||
  fail "the window's WM_CLASS cannot be read: $classes $(cat "$tmp/station.log")"
grep -qF "\"$wm_class\"" <<<"$classes" ||
  fail "the window's $classes does not name StartupWMClass $wm_class"

echo "install_check: installed layout, desktop entry, icon, version and window class are right"
