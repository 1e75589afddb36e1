#!/usr/bin/env bash
# The model path's figures for two or more builds side by side: each row as
# every build's ratio against a floor measured in the same run, with the
# absolute times beside it. Rebuilds nothing.
#
# Usage: tools/model_figures.sh LABEL=BIN_FOLDER LABEL=BIN_FOLDER...
#   Each BIN_FOLDER is a bench build's bin folder (configured with
#   -DQUOR_BUILD_BENCH=ON, as tools/bench.sh does) holding quor-ai-helper and
#   grammar_figures; the last one also llama_figures and quor-test-model.
#   The first build is "before", the last "after". A path to a
#   quor-ai-helper binary is taken as its folder. For example, with a bench
#   build of an older commit in /tmp/old:
#     tools/model_figures.sh before=/tmp/old/build/bench/bin after=build/bench/bin
#
# What runs (the last build's llama_figures and quor-test-model drive the
# bridge rows; every helper runs the same turns, interleaved round by round
# with the floor so that all meet the same load):
#   - first delta of a turn never seen, tiny and realistic-width model, against
#     the bare llama.cpp loop to its first token (llama_figures compare new-turn);
#   - first delta of a follow-up turn with 1k/4k/7k tokens of history, against
#     a bare loop that loads the state and decodes the new tokens
#     (llama_figures compare follow-up);
#   - each build's own grammar_figures (the structured rows, the 20-tool start
#     line, the Pydantic schema with references), builds alternating, ROUNDS_GRAMMAR
#     rounds; each row's ratio is the one the build measured against its own floor.
# Tunables (environment): ROUNDS_NEW_TURN (15), ROUNDS_NEW_TURN_REALISTIC (7),
# ROUNDS_FOLLOW_UP (3), ROUNDS_GRAMMAR (2). About 5 minutes on a quiet 2-core
# machine with three builds. Run it with nothing else running.
set -euo pipefail

labels=() bins=()
if [[ $# -lt 1 ]]; then
  sed -n '6,14p' "$0" >&2
  exit 2
fi
for argument in "$@"; do
  label=${argument%%=*} folder=${argument#*=}
  [[ $argument == *=* ]] || { label=build$((${#labels[@]} + 1)); folder=$argument; }
  [[ -f $folder ]] && folder=$(dirname "$folder")
  folder=$(cd "$folder" && pwd)
  for program in quor-ai-helper grammar_figures; do
    [[ -x $folder/$program ]] || { echo "model_figures.sh: no $program in $folder" >&2; exit 2; }
  done
  labels+=("$label") bins+=("$folder")
done
last=${bins[${#bins[@]} - 1]}
for program in llama_figures quor-test-model; do
  [[ -x $last/$program ]] || { echo "model_figures.sh: no $program in $last" >&2; exit 2; }
done
helpers=()
for folder in "${bins[@]}"; do helpers+=("$folder/quor-ai-helper"); done

repository=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-figures.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rows=$scratch/rows.tsv
: >"$rows"
stamp() { echo "== $1 $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)" >&2; }

stamp models
"$last/quor-test-model" "$scratch/tiny.gguf" --context 8192 --loop a b
"$last/quor-test-model" "$scratch/realistic.gguf" --realistic --context 128
"$last/quor-test-model" "$scratch/realistic-8k.gguf" --realistic --context 8192
differential=$repository/tests/llama_grammar/differential
python3 "$differential/pydantic_corpus.py" >"$scratch/pydantic-corpus.json"
if node_modules=$(ls -d "${XDG_CACHE_HOME:-$HOME/.cache}"/quor/schema-libraries-*/node_modules 2>/dev/null | head -1) &&
  NODE_PATH=$node_modules node "$differential/npm_corpus.cjs" >"$scratch/npm-corpus.json" 2>/dev/null; then
  corpora=("$scratch/pydantic-corpus.json" "$scratch/npm-corpus.json")
else
  corpora=("$scratch/pydantic-corpus.json")
fi
python3 -c 'import json, sys; json.dump([e for f in sys.argv[1:] for e in json.load(open(f))], sys.stdout)' \
  "${corpora[@]}" >"$scratch/corpus.json"

# Bridge rows: "figure<TAB>floor ms<TAB>ms of each build".
stamp "new turn, tiny"
"$last/llama_figures" compare new-turn "$scratch/tiny.gguf" "$scratch/new-turn" "${ROUNDS_NEW_TURN:-15}" \
  "${helpers[@]}" | sed 's/^/bridge\t<= 1.10x\t/' >>"$rows"
stamp "new turn, realistic"
"$last/llama_figures" compare new-turn "$scratch/realistic.gguf" "$scratch/new-turn" \
  "${ROUNDS_NEW_TURN_REALISTIC:-7}" "${helpers[@]}" | sed 's/^/bridge\t<= 1.10x\t/' >>"$rows"
stamp "follow-up turns"
"$last/llama_figures" compare follow-up "$scratch/realistic-8k.gguf" "$scratch/follow-up" "${ROUNDS_FOLLOW_UP:-3}" \
  "${helpers[@]}" | sed 's/^/bridge\t<= 1.15x\t/' >>"$rows"

# Grammar rows: each build's own program, builds alternating round by round.
for round in $(seq "${ROUNDS_GRAMMAR:-2}"); do
  for i in "${!bins[@]}"; do
    stamp "grammar, ${labels[$i]}, round $round"
    # Builds that can run some rows only run those of the table.
    only=()
    if grep -q -- "--only" "${bins[$i]}/grammar_figures"; then
      only=(--only tiny --only realistic --only tools --only referenced)
    fi
    "${bins[$i]}/grammar_figures" "${only[@]}" "$scratch/grammar-$i" "$scratch/realistic.gguf" "$scratch/corpus.json" \
      2>/dev/null | sed "s/^/grammar\t$i\t/" >>"$rows" || true
  done
done
stamp end

python3 - "$rows" "${labels[@]}" <<'EOF'
import sys, re, statistics
rows_file, labels = sys.argv[1], sys.argv[2:]
n = len(labels)
out = []
def fmt_ms(v): return f"{v:,.0f} ms" if v >= 100 else f"{v:.1f} ms"
# Bridge rows.
for line in open(rows_file):
    cells = line.rstrip('\n').split('\t')
    if cells[0] != 'bridge': continue
    target, figure, floor, times = cells[1], cells[2], float(cells[3]), [float(c) for c in cells[4:]]
    shown = [f"{t / floor:.2f}x ({fmt_ms(t)})" for t in times]
    change = f"{times[-1] / times[0]:.2f}x" if times[0] else "-"
    out.append((figure, fmt_ms(floor), shown, change, target))
# Grammar rows: matched by their beginnings (the builds name them a little differently).
wanted = [
    ("grammar of the 20-tool start line", "grammar of the 20-tool start line vs the realistic model's first token", "<= 1 %"),
    ("tokens per second, a Pydantic schema with references", "tokens/s, Pydantic schema with references, tiny (vs the same tokens free)", ">= 0.90x"),
    ("tokens per second of a structured answer, tiny", "tokens/s of a structured answer, tiny (vs the same tokens free)", ">= 0.90x"),
    ("tokens per second of a structured answer, realistic", "tokens/s of a structured answer, realistic (vs the same tokens free)", ">= 0.95x"),
]
found = {}
for line in open(rows_file):
    cells = line.rstrip('\n').split('\t')
    if cells[0] != 'grammar' or len(cells) < 6: continue
    build, figure, floor, ours, ratio = int(cells[1]), cells[2], cells[3], cells[4], cells[5]
    for prefix, name, target in wanted:
        if figure.startswith(prefix):
            m = re.match(r'\s*([\d.]+)', ratio)
            if m: found.setdefault((name, build), []).append((float(m.group(1)), ratio.strip(), floor, ours))
for prefix, name, target in wanted:
    shown, values = [], []
    for b in range(n):
        runs = found.get((name, b))
        if not runs:
            shown.append("(not measured)"); values.append(None); continue
        value = statistics.median(r[0] for r in runs)
        unit = '%' if '%' in runs[0][1] else 'x'
        spread = f"{min(r[0] for r in runs):.2f}-{max(r[0] for r in runs):.2f}" if len(runs) > 1 else ""
        shown.append(f"{value:.2f}{'' if unit == '%' else 'x'}{' %' if unit == '%' else ''} ({runs[-1][3]} vs {runs[-1][2]}{'; runs ' + spread if spread else ''})")
        values.append(value)
    change = f"{values[-1] / values[0]:.2f}x" if values[0] and values[-1] is not None else "-"
    out.append((name, "-", shown, change, target))
header = ["figure", "floor"] + labels + [f"{labels[-1]}/{labels[0]}", "target"]
table = [header] + [[f, fl] + s + [c, t] for f, fl, s, c, t in out]
widths = [max(len(r[i]) for r in table) for i in range(len(header))]
for r in table:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
print()
print("Bridge rows: each build's median first delta against the floor's median, interleaved in one run (ratio, then absolute).")
print("Grammar rows: each build's own ratio against its own floor (median over rounds; in parentheses its last run: ours vs floor, and the spread of the rounds' ratios).")
print(f"The last column: {labels[-1]}'s figure over {labels[0]}'s (below 1 is better for times and the start line; above 1 for tokens/s).")
EOF
