#!/bin/sh
# Runs a command against a real Secret Service: a private session bus (dbus-run-session) with
# gnome-keyring-daemon serving a fresh login keyring, unlocked with a throw-away password given on
# its standard input. Nothing of the caller's own session or keyring is touched.
#   with-keyring.sh COMMAND [ARGS...]
set -eu
[ "$#" -ge 1 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }

if [ -z "${TESSEL_KEYRING_INNER:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT INT TERM
  mkdir -m 700 "$scratch/home" "$scratch/run"
  rc=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
    XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run" TESSEL_KEYRING_INNER=1 \
    dbus-run-session -- "$0" "$@" || rc=$?
  exit "$rc"
fi

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# Creates and unlocks the "login" keyring, which becomes the default collection; the daemon leaves
# with the session bus.
eval "$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
exec "$@"
