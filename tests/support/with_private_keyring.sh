#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring and a throwaway HOME, so tests never touch a real user's
# keyring. Usage: with_private_keyring.sh COMMAND [ARGS...]
# Set QUOR_PRIVATE_KEYRING_INNER= (empty) to nest a fresh keyring inside one.
set -euo pipefail

if [[ "${QUOR_PRIVATE_KEYRING_INNER:-}" != 1 ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-keyring.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/run" "$scratch/data" "$scratch/cache" "$scratch/config" && chmod 700 "$scratch/run"
  # The bus daemon hands this environment to any service it activates, so even
  # an activated keyring daemon stays inside the scratch directory.
  # Everything runs in a session of its own. Tests stop processes (the keyring
  # daemon, brokers) with SIGSTOP; in the caller's session, the process group
  # holding a stopped process can become orphaned when whoever started the run
  # exits (a shell that put it in the background), and the kernel then sends
  # that group SIGHUP, which kills the stopped process. In a new session all of
  # it shares the leader's group, which is orphaned from the start and so
  # never becomes so. An asynchronous command of a script is not a group
  # leader, so setsid runs it in this process, and its pid names the session's
  # group; the signals a terminal or a caller would send are passed on to it
  # (interrupts too, which an asynchronous command would otherwise ignore).
  (
    trap - INT QUIT
    HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" \
      XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config" \
      QUOR_PRIVATE_KEYRING_INNER=1 exec setsid --wait dbus-run-session -- "$0" "$@"
  ) 0<&0 2> >(grep -v 'Failed to set fd limit' >&2) &
  session=$!
  # The bus daemon takes SIGHUP as "reload the configuration" and outlives
  # dbus-run-session, which a hang-up ends: it is ended with SIGTERM after.
  trap 'kill -HUP -- -"$session" 2>/dev/null || true; kill -TERM -- -"$session" 2>/dev/null || true' HUP
  trap 'kill -INT -- -"$session" 2>/dev/null || true' INT
  trap 'kill -QUIT -- -"$session" 2>/dev/null || true' QUIT
  trap 'kill -TERM -- -"$session" 2>/dev/null || true' TERM
  status=0
  wait "$session" || status=$?
  # A signal passed on interrupts the wait; wait again for the command's own end.
  while kill -0 "$session" 2>/dev/null; do
    status=0
    wait "$session" || status=$?
  done
  exit "$status"
fi

bus_call() {
  dbus-send --session --print-reply=literal "$@" 2>/dev/null || true
}

# The login keyring is created and unlocked with the password on stdin; an
# empty password creates no login keyring at all, so use a throwaway one.
password=$(head -c 24 /dev/urandom | base64)
gnome-keyring-daemon --foreground --unlock --components=secrets <<<"$password" >/dev/null 2>&1 &
keyring_pid=$!
cleanup() { kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true; }
trap cleanup EXIT

# Wait for the daemon to own the name (asking anything of the name itself
# would activate a second daemon without a password) and for the default
# collection to exist.
ready=0
for _ in $(seq 200); do
  if [[ $(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets) == *true* ]] &&
     [[ $(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default) == */collection/* ]]; then
    ready=1
    break
  fi
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ $ready != 1 ]]; then
  echo "with_private_keyring: gnome-keyring did not provide an unlocked default collection" >&2
  exit 1
fi
# The throwaway keyring's password goes to the command, so that a test can
# restart the daemon on the same keyring (tests/support/restart_keyring.sh).
QUOR_PRIVATE_KEYRING_PASSWORD="$password" "$@"
