#!/usr/bin/env bash
# Shows quor-ai-helper answering its host over standard input and output.
# Usage: demo_bridge.sh BIN_DIR
set -euo pipefail
bin=${1:?usage: demo_bridge.sh BIN_DIR}
helper="$bin/quor-ai-helper"

# The first part shows a machine without a model, whatever this one has
# installed: the bridge looks for its model in these data folders only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/no-model" XDG_DATA_DIRS="$scratch/no-model"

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

# A real turn: llama.cpp runs a model in the bridge's own process. No model
# weights can be downloaded here, so quor-test-model writes a small one whose
# greedy answer is known in advance (tests/support/test_model.h): a
# llama-architecture model with a ChatML template, whose output layer spells a
# sentence token by token. The bridge cannot tell it from a real model.
echo "== A real turn on a generated GGUF model, run by llama.cpp"
echo
export XDG_DATA_HOME="$scratch/data"
"$bin/quor-test-model" "$scratch/generated.gguf" "Hello" " from" " a" " generated" " model" " running" " in" \
  " llama.cpp" " " $'\xe2' $'\x98' $'\x95'
"$bin/quor-model" install "$scratch/generated.gguf" | sed 's/^/  /'
echo
"$bin/quor-model" status | sed 's/^/  /'
echo
echo "The bridge now reports the model ready and streams its answer (the cup"
echo "is spelled over three byte tokens and sent once it is whole):"
KEEP_OPEN=1 show '{"t":"status"}' '{"t":"start","instructions":"Be brief.","prompt":"Who are you?"}'

# A whole turn needs a model; quor-ai-helper-sim is the same bridge on a
# scripted stand-in (docs/simulated-device.md). The example host streams an
# answer, carries out a tool call, and asks for a structured answer.
root=$(cd "$(dirname "$0")/.." && pwd)
transcript="$scratch/transcript"
echo "== A whole turn: examples/ai_helper_host against quor-ai-helper-sim"
echo "   (scenario examples/scenarios/demo.json)"
echo
"$bin/ai_helper_host" "$bin/quor-ai-helper-sim" "$root/examples/scenarios/demo.json" "$transcript"
echo
echo "What the bridge asked of the simulated model (its transcript):"
sed 's/^/  /' "$transcript"
echo
