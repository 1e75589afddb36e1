#!/usr/bin/env bash
# Builds the programs and shows them at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release >/dev/null
bin=build/release/bin

# Each part of the demonstration is a script of its own beside this one.
for part in tools/demo_bridge.sh tools/demo_broker.sh; do
  if [[ -x "$part" ]]; then
    "$part" "$bin"
  fi
done
