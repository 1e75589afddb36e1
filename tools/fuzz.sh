#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them.
#   tools/fuzz.sh TARGET|all [SECONDS]   fuzz for SECONDS (default 60) each,
#                                        two targets at a time for "all"
#   tools/fuzz.sh smoke                  each target over its committed corpus
#                                        plus 5 seconds; fails on a crash
#   tools/fuzz.sh merge TARGET|all       minimizes the committed corpus with
#                                        what the runs found (-merge=1),
#                                        keeping the hand-made seeds
# New inputs collect in $FUZZ_BUILD_DIR/corpus/TARGET; crashes, leaks and
# timeouts land in fuzz/artifacts/. FUZZ_BUILD_DIR defaults to build/fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=(json_value command schemas schema_grammar snapshot_delta broker_request_loop state_file chat_parse)
build=${FUZZ_BUILD_DIR:-build/fuzz}
artifacts=fuzz/artifacts

usage() {
  echo "usage: tools/fuzz.sh TARGET|all [SECONDS] | smoke | merge TARGET|all" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

build_fuzzers() {
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_FUZZ=ON >/dev/null
  nice -n 19 cmake --build "$build" -j 2 --target fuzzers
}

# selected NAME: the targets NAME stands for.
selected() {
  if [[ $1 == all ]]; then
    printf '%s\n' "${targets[@]}"
    return
  fi
  local t
  for t in "${targets[@]}"; do
    if [[ $t == "$1" ]]; then
      echo "$t"
      return
    fi
  done
  usage
}

# corpus_of NAME: the committed corpus a target starts from. The grammar
# writer reads the same inputs as the schema builders, so it shares theirs.
corpus_of() {
  if [[ $1 == schema_grammar ]]; then echo fuzz/corpus/schemas; else echo "fuzz/corpus/$1"; fi
}

# fuzz_one NAME SECONDS [OUTPUT CORPUS]: one run; new inputs go to OUTPUT.
fuzz_one() {
  local name=$1 seconds=$2 output=${3:-$build/corpus/$1}
  mkdir -p "$output" "$artifacts"
  nice -n 19 "$build/bin/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$output" "$(corpus_of "$name")"
}

case ${1:-} in
  "" ) usage ;;
  smoke )
    build_fuzzers
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    for name in "${targets[@]}"; do
      echo "== fuzz smoke: $name"
      if ! fuzz_one "$name" 5 "$scratch/$name" >"$scratch/$name.log" 2>&1; then
        tail -40 "$scratch/$name.log"
        echo "fuzz smoke: $name failed (inputs in $artifacts/)"
        exit 1
      fi
      grep -E '^Done [0-9]+ runs' "$scratch/$name.log" || true
    done
    ;;
  merge )
    [[ -n ${2:-} ]] || usage
    build_fuzzers
    for name in $(selected "$2"); do
      # A target reading another's corpus leaves it to that target's merge.
      [[ $(corpus_of "$name") == "fuzz/corpus/$name" ]] || continue
      # The hand-made seeds (seed_*) stay as they are; only inputs that add
      # coverage beyond them are kept beside them.
      fresh=$(mktemp -d)
      mkdir -p "$build/corpus/$name"
      cp fuzz/corpus/"$name"/seed_* "$fresh"/
      # -use_counters=0: one input per edge rather than per hit count keeps
      # the committed corpus to a couple of hundred files.
      nice -n 19 "$build/bin/${name}_fuzzer" -merge=1 -use_counters=0 "$fresh" "fuzz/corpus/$name" "$build/corpus/$name" \
        >"$build/merge-$name.log" 2>&1
      rm -rf "fuzz/corpus/$name"
      mv "$fresh" "fuzz/corpus/$name"
      echo "$name: $(ls "fuzz/corpus/$name" | wc -l) files, $(cat "fuzz/corpus/$name"/* | wc -c) bytes"
    done
    ;;
  * )
    names=$(selected "$1")
    seconds=${2:-60}
    build_fuzzers
    export -f fuzz_one corpus_of
    export build artifacts
    # Two at a time: the machine has two cores.
    xargs -P 2 -I{} bash -c 'fuzz_one "$1" "$2" >"$build/fuzz-$1.log" 2>&1 || { echo "$1: failed, see $build/fuzz-$1.log"; exit 1; }; tail -12 "$build/fuzz-$1.log"' _ {} "$seconds" <<<"$names"
    ;;
esac
