#!/usr/bin/env bash
# Runs a command against a Secret Service of its own: started inside `dbus-run-session`, with a
# keyring in a throw-away home that the daemon creates and unlocks. Nothing of the user's is used.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'tervalon-test' | gnome-keyring-daemon --unlock --components=secrets)"
export TERVALON_TEST_KEYRING=1
"$@"
