#!/usr/bin/env bash
# Shows quor-ai-helper answering its host over standard input and output.
# Usage: demo_bridge.sh BIN_DIR
set -euo pipefail
bin=${1:?usage: demo_bridge.sh BIN_DIR}
helper="$bin/quor-ai-helper"

# show LINES...: sends each line to a fresh bridge and prints both directions.
# With KEEP_OPEN=1 the input stays open for a moment: at the end of its input
# the bridge stops at once, which would cut a running turn off.
show() {
  local line
  for line in "$@"; do printf '  host   > %s\n' "$line"; done
  local statuses
  { printf '%s\n' "$@" || true; [[ ${KEEP_OPEN:-0} == 1 ]] && sleep 1; true; } | "$helper" | sed 's/^/  bridge < /'
  statuses=("${PIPESTATUS[@]}")
  echo "  (exit status ${statuses[1]})"
  echo
}

echo "== quor-ai-helper: newline-delimited JSON on stdin and stdout"
echo
echo "Asking for the model's status (this machine has no on-device model):"
show '{"t":"status"}'

echo "Lines that are not valid commands are refused, and the bridge reads on:"
show '{"t":"status","prompt":5}' 'not json at all' '{"t":"STATUS"}' '{"t":"status"}'

echo "A turn on a machine without a model ends at once with the reason:"
KEEP_OPEN=1 show '{"t":"start","prompt":"Hello"}'
