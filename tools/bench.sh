#!/usr/bin/env bash
# Builds the Release configuration with the benchmarks (build/bench) and runs
# every benchmark, then prints one table: figure, floor, ours, ratio, target.
# Every floor is measured in the same run, so only ratios matter on a shared,
# noisy machine. Keyring figures run inside a private gnome-keyring; the
# broker figures sign a throwaway copy of the broker and of the measuring host.
# Usage: tools/bench.sh [--quick]   (--quick: shorter runs, noisier figures)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/bootstrap.sh

min_time=0.5 repetitions=3
if [[ "${1:-}" == --quick ]]; then min_time=0.1 repetitions=1; fi

dir=build/bench bin=build/bench/bin
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target quor-ai-helper quor-ai-helper-sim quor-keychain quor-codesign \
  snapshot_delta_benchmark command_codec_benchmark broker_round_trip_benchmark \
  process_figures line_writer trivial_static llama_figures grammar_figures chat_figures quor-test-model \
  client_turn_benchmark >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rows="$scratch/rows.tsv"
: >"$rows"

# gbench NAME BINARY [ARGS...]: runs a Google Benchmark binary to NAME.json.
gbench() {
  local name=$1
  shift
  echo "== $name" >&2
  "$@" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$scratch/$name.json" 2>/dev/null
}

# ns FILE RUN [FIELD]: the median of RUN's FIELD (default real_time) in
# nanoseconds (counters are taken as they are).
ns() {
  jq -r --arg run "$2" --arg field "${3:-real_time}" '
    [.benchmarks[] | select(.run_name == $run and (.aggregate_name // "median") == "median")][0] as $b
    | if $b == null then "nan"
      elif $field == "real_time" then
        $b.real_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[$b.time_unit])
      else $b[$field] * 1e9 end' "$scratch/$1.json"
}

# emit FIGURE FLOOR_NS OURS_NS TARGET [UNIT]: a row with times in UNIT (us default).
emit() {
  awk -v figure="$1" -v floor="$2" -v ours="$3" -v target="$4" -v unit="${5:-us}" 'BEGIN {
    scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : 1e6
    if (floor == "nan" || ours == "nan" || floor == 0) {
      printf "%s\t-\t-\t(not measured)\t%s\n", figure, target; exit }
    printf "%s\t%.3g %s\t%.3g %s\t%.2fx\t%s\n", figure, floor / scale, unit, ours / scale, unit, ours / floor, target
  }' >>"$rows"
}

# ---- 1. decode + encode of command lines --------------------------------------
gbench codec "$bin/command_codec_benchmark"
for case in "0:status:ns" "1:1 MB start (200 history items, 20 tools):us" "2:48 MB prompt:ms"; do
  IFS=: read -r arg label unit <<<"$case"
  floor=$(ns codec "BM_Simdjson/$arg")
  emit "decode+encode, $label" "$floor" "$(ns codec "BM_Ours/$arg")" "<= 1.5x" "$unit"
  emit "  nlohmann::json::parse, $label" "$floor" "$(ns codec "BM_Nlohmann/$arg")" "-" "$unit"
done

# ---- 2. snapshotDelta ---------------------------------------------------------------
gbench snapshot "$bin/snapshot_delta_benchmark"
for length in 1000 20000; do
  emit "snapshotDelta per snapshot, $length characters" "$(ns snapshot "BM_MemcmpBaseline/$length" per_snapshot)" \
    "$(ns snapshot "BM_SnapshotDelta/$length" per_snapshot)" "-" ns
done
# The comparison with the old snapshot is linear in its length for any
# implementation (the memcmp floor grows 20-fold too), so what must not grow
# is snapshotDelta's cost beyond that comparison.
beyond() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan") print "nan"; else print a - b }'; }
for run in SnapshotDelta SnapshotDeltaByCodePoint; do
  label="snapshotDelta per snapshot beyond memcmp, 20,000 vs 1,000 characters"
  [[ $run == SnapshotDelta ]] || label="  the same, one code point per snapshot"
  emit "$label" \
    "$(beyond "$(ns snapshot "BM_$run/1000" per_snapshot)" "$(ns snapshot BM_MemcmpBaseline/1000 per_snapshot)")" \
    "$(beyond "$(ns snapshot "BM_$run/20000" per_snapshot)" "$(ns snapshot BM_MemcmpBaseline/20000 per_snapshot)")" \
    "<= 1.2x" ns
done

# ---- 3. end to end per delta event ----------------------------------------------------
echo "== delta events" >&2
"$bin/process_figures" delta-events "$bin/quor-ai-helper-sim" "$bin/line_writer" "$scratch" >>"$rows"

# ---- 3b. the C++ client library per turn -------------------------------------------------
# One turn through quor::AiHelper against the same turn spoken directly, both
# on quor-ai-helper-sim, alternating in one benchmark.
gbench client "$bin/client_turn_benchmark"
emit "C++ client library, 200-delta turn (direct host as floor)" \
  "$(ns client BM_TurnThroughTheLibraryAgainstDirect/real_time direct)" \
  "$(ns client BM_TurnThroughTheLibraryAgainstDirect/real_time library)" "<= 1.05x" ms
emit "  the host thread's CPU time per turn, the same turns" \
  "$(ns client BM_TurnThroughTheLibraryAgainstDirect/real_time direct_cpu)" \
  "$(ns client BM_TurnThroughTheLibraryAgainstDirect/real_time library_cpu)" "-" us

# ---- 3c. the TypeScript client library per turn ------------------------------------------
# The same 200-delta turn through @quor/helpers against the protocol spoken by
# hand in node, alternating in one run (clients/typescript/bench/turn-cost.mjs).
echo "== typescript client" >&2
ts_turn=$(clients/typescript/scripts/dev-tools.sh >/dev/null &&
  node clients/typescript/bench/turn-cost.mjs "$bin" 60 --ns) || ts_turn="nan nan"
emit "TypeScript client library, 200-delta turn (direct host as floor)" $ts_turn "<= 1.05x" ms

# ---- 4. broker round trip, in-memory keychain -------------------------------------------
gbench broker "$bin/broker_round_trip_benchmark" --benchmark_filter='Echo|InMemory'
emit "broker round trip, in-memory keychain, read" "$(ns broker BM_SocketpairEcho/0)" \
  "$(ns broker BM_InMemoryBroker/0)" "<= 1.5x"
emit "broker round trip, in-memory keychain, store" "$(ns broker BM_SocketpairEcho/1)" \
  "$(ns broker BM_InMemoryBroker/1)" "<= 1.5x"

# ---- 5. broker round trip, Secret Service ------------------------------------------------
keyring() { tests/support/with_private_keyring.sh "$@"; }
echo "== keyring" >&2
keyring "$bin/broker_round_trip_benchmark" --benchmark_filter='SecretService' --benchmark_min_time="$min_time" \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true --benchmark_format=json \
  >"$scratch/keyring.json" 2>/dev/null
emit "broker round trip, Secret Service, read" "$(ns keyring BM_SecretServiceLibsecret/0)" \
  "$(ns keyring BM_SecretServiceBroker/0)" "<= 1.05x"
emit "broker round trip, Secret Service, store" "$(ns keyring BM_SecretServiceLibsecret/1)" \
  "$(ns keyring BM_SecretServiceBroker/1)" "<= 1.05x"

# ---- 6. start-up -------------------------------------------------------------------------
echo "== start-up" >&2
"$bin/process_figures" startup "$bin/quor-ai-helper" "$bin/trivial_static" >>"$rows"

# The broker and this measuring host, signed with one throwaway certificate;
# a second broker padded with 32 MiB shows what hashing itself costs per MiB.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Quor Bench" \
  -keyout "$scratch/signer.key" -out "$scratch/signer.pem" 2>/dev/null
cp "$bin/quor-keychain" "$scratch/quor-keychain"
cp "$bin/quor-keychain" "$scratch/quor-keychain-padded"
head -c $((32 << 20)) /dev/zero >>"$scratch/quor-keychain-padded"
cp "$bin/process_figures" "$scratch/bench-host"
sign() { "$bin/quor-codesign" sign --identifier "$1" --cert "$scratch/signer.pem" --key "$scratch/signer.key" "$2"; }
sign org.quor.keychain "$scratch/quor-keychain"
sign org.quor.keychain "$scratch/quor-keychain-padded"
sign com.example.bench "$scratch/bench-host"
keyring "$scratch/bench-host" broker-startup "$scratch/quor-keychain" "$scratch/quor-keychain-padded" 32 \
  "$bin/trivial_static" >>"$rows"

# ---- 7. peak memory --------------------------------------------------------------------------
echo "== peak memory" >&2
"$bin/process_figures" peak-bridge "$bin/quor-ai-helper" >>"$rows"
keyring "$scratch/bench-host" peak-broker "$scratch/quor-keychain" >>"$rows"

# ---- quor-ai-helper on llama.cpp, against a bare llama.cpp loop ---------------
# A tiny generated model whose answer runs until its 8,192-token context is full
# (the bridge's own cost shows most), and one of realistic width with random
# weights and a 128-token context (per-token work dominates); on the latter
# also a turn's tokens per second against the better of the bare loop on one
# thread and on every core, idle and with one busy program per core.
echo "== llama" >&2
"$bin/quor-test-model" "$scratch/tiny.gguf" --context 8192 --loop a b
"$bin/quor-test-model" "$scratch/realistic.gguf" --realistic --context 128
"$bin/llama_figures" turns "$bin/quor-ai-helper" "$scratch/tiny.gguf" "$scratch/realistic.gguf" "$scratch/llama" >>"$rows"
# The state cache: follow-up turns with 1k to 7k tokens of history already
# read, on the realistic model with room for them.
"$bin/quor-test-model" "$scratch/realistic-8k.gguf" --realistic --context 8192
"$bin/llama_figures" cache "$bin/quor-ai-helper" "$scratch/realistic-8k.gguf" "$scratch/cache" >>"$rows"
# The chat layer: rendering and parsing a turn against its first token, and
# one token's incremental parse against its decode, in process.
"$bin/chat_figures" "$scratch/realistic-8k.gguf" >>"$rows"
# Structured answers against the same tokens unconstrained (in interleaved
# pairs), the grammar matcher's stacks per character, and the grammar of the
# 20-tool start line against the realistic model's first token. Then a
# Pydantic schema with references against the same tokens free, the stacks
# over the grammar writer's differential corpus, and its largest schema.
differential=tests/llama_grammar/differential
python3 "$differential/pydantic_corpus.py" >"$scratch/pydantic-corpus.json"
NODE_PATH=$(ls -d "${QUOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quor}"/schema-libraries-*/node_modules | head -1) \
  node "$differential/npm_corpus.cjs" >"$scratch/npm-corpus.json"
python3 -c 'import json, sys; json.dump([e for f in sys.argv[1:] for e in json.load(open(f))], sys.stdout)' \
  "$scratch/pydantic-corpus.json" "$scratch/npm-corpus.json" >"$scratch/corpus.json"
"$bin/grammar_figures" "$scratch/grammar" "$scratch/realistic.gguf" "$scratch/corpus.json" >>"$rows"

echo
{
  printf 'figure\tfloor\tours\tratio\ttarget\n'
  cat "$rows"
} | column -t -s $'\t'
