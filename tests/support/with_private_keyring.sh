#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring and a throwaway HOME, so tests never touch a real user's
# keyring. Usage: with_private_keyring.sh COMMAND [ARGS...]
set -euo pipefail

if [[ "${QUOR_PRIVATE_KEYRING_INNER:-}" != 1 ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-keyring.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/run" "$scratch/data" && chmod 700 "$scratch/run"
  status=0
  HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" \
    QUOR_PRIVATE_KEYRING_INNER=1 dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# An empty password on stdin creates and unlocks the login keyring.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
cleanup() { [[ -n "${GNOME_KEYRING_PID:-}" ]] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true; }
trap cleanup EXIT
"$@"
