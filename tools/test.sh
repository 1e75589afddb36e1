#!/usr/bin/env bash
# Builds the project and runs every test: a plain optimised build, the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrent tests under ThreadSanitizer. Tests that need a keyring run inside
# a private D-Bus session with a throwaway gnome-keyring.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/bootstrap.sh

total_passed=0
total_failed=0

# run_suite NAME SANITIZER [CTEST ARGS...]
run_suite() {
  local name=$1 sanitize=$2
  shift 2
  local dir="build/$name"
  echo "== $name: configure and build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir"
  echo "== $name: test"
  local log="$dir/ctest.log" status=0
  tests/support/with_private_keyring.sh \
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$(nproc)" "$@" 2>&1 | tee "$log" || status=$?
  local summary passed failed
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1 || true)
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  passed=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary") - failed ))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if [[ -z "$summary" || $status -ne 0 || $failed -ne 0 ]]; then
    echo "$name: tests failed"
    echo "$total_passed passed, $((total_failed > 0 ? total_failed : 1)) failed"
    exit 1
  fi
}

run_suite release ""
run_suite asan address
run_suite tsan thread -L concurrent

# Fuzz smoke: each fuzz target (clang, build/fuzz) over its committed corpus
# plus five seconds of fuzzing, so the targets keep building and stay clean.
echo "== fuzz: build and smoke run"
if ! tools/fuzz.sh smoke; then
  echo "$total_passed passed, $((total_failed + 1)) failed"
  exit 1
fi

echo "$total_passed passed, $total_failed failed"
