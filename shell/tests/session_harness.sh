#!/usr/bin/env bash
# Runs a test program in a private desktop session: its own network namespace
# (so the engine's fixed port belongs to this test alone), an X display, a D-Bus
# session bus with an unlocked Secret Service, and throw-away HOME and XDG
# directories. The WebKit switches below are for headless servers only and
# live here, never in the program.
#
#   session_harness.sh <program> [args...]      exit 77 = skipped
set -euo pipefail

if [ -z "${SELVARIN_IN_SESSION:-}" ]; then
  for tool in xvfb-run dbus-run-session gnome-keyring-daemon unshare ip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  if unshare -n true 2>/dev/null; then
    exec unshare -n env SELVARIN_IN_SESSION=1 "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn env SELVARIN_IN_SESSION=1 "$0" "$@"
  fi
  echo "skipped: cannot create a network namespace"
  exit 77
fi

ip link set lo up
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
export XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
for v in $(compgen -e | grep '^SELVARIN_' || true); do
  [ "$v" = SELVARIN_SCREENSHOT ] || unset "$v"
done

# Tests run side by side share /tmp, where X keeps its display locks: each
# looks for a free display from its own starting number, so that two starting
# at once do not both pick the first free one and one of them fail.
exec xvfb-run -a -n $((100 + $$ % 5000)) -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  echo -n test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
  "$@"
  rc=$?
  kill "$keyring" 2>/dev/null
  exit $rc' harness "$@"
