#!/usr/bin/env bash
# Tests of the installation, the CMake package and the Debian package, run by
# CTest (tests/install/CMakeLists.txt gives the environment):
#   install_test.sh layout   cmake --install: the layout, the manifest, components, no build-tree paths
#   install_test.sh bundle   a host project built against the installed package alone: signed bundle,
#                            served by its broker, refused once a file changed after signing
#   install_test.sh debian   cpack -G DEB, lintian, dpkg -i, the installed programs at work, dpkg -r
# Needs: QUOR_BUILD_DIR, QUOR_SOURCE_DIR, QUOR_TEST_MODEL, CMAKE_COMMAND, CPACK_COMMAND.
set -euo pipefail

build=${QUOR_BUILD_DIR:?}
source_dir=${QUOR_SOURCE_DIR:?}
cmake=${CMAKE_COMMAND:-cmake}
cpack=${CPACK_COMMAND:-cpack}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-install-test.XXXXXX")
cleanups=()
cleanup() {
  local step
  for step in "${cleanups[@]}"; do eval "$step" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  if [[ "$2" != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# The files (and links) under a folder, relative to it, sorted.
files_under() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }

install_into() {  # PREFIX [COMPONENT]
  local arguments=(--install "$build" --prefix "$1")
  [[ -n "${2:-}" ]] && arguments+=(--component "$2")
  "$cmake" "${arguments[@]}" >"$scratch/install.log" || { cat "$scratch/install.log" >&2; return 1; }
}

helpers=(libexec/quor/quor-ai-helper libexec/quor/quor-ai-helper-sim libexec/quor/quor-keychain)
ffmpeg_programs=()
# The FFmpeg programs are installed when the build has them (its install script names them).
if grep -q 'quor-ffmpeg' "$build/cmake_install.cmake"; then
  ffmpeg_programs=(libexec/quor/quor-ffmpeg libexec/quor/quor-ffprobe)
fi
tools=(bin/quor-codesign bin/quor-model share/man/man1/quor-codesign.1.gz share/man/man1/quor-model.1.gz)
documents=(share/doc/quor/README.md share/doc/quor/bridge.md share/doc/quor/broker.md share/doc/quor/code-signing.md
  share/doc/quor/copyright share/doc/quor/install.md share/doc/quor/models.md share/doc/quor/simulated-device.md)
if ((${#ffmpeg_programs[@]} > 0)) && [[ -e "$source_dir/docs/ffmpeg.md" ]]; then documents+=(share/doc/quor/ffmpeg.md); fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr 'A-Z' 'a-z')
development=(lib/cmake/Quor/QuorBundle.cmake lib/cmake/Quor/QuorConfig.cmake lib/cmake/Quor/QuorConfigVersion.cmake
  "lib/cmake/Quor/QuorTargets-${build_type:-noconfig}.cmake" lib/cmake/Quor/QuorTargets.cmake
  lib/libquor-client.a include/quor/ai_helper.h include/quor/errors.h include/quor/keychain.h)
sorted() { printf '%s\n' "$@" | LC_ALL=C sort; }

test_layout() {
  local prefix="$scratch/prefix"
  install_into "$prefix"

  # Exactly the documented files, each program executable.
  expect_equal "installed files" "$(sorted "${helpers[@]}" "${ffmpeg_programs[@]}" "${tools[@]}" "${documents[@]}" \
    "${development[@]}")" "$(files_under "$prefix")"
  local program
  for program in "${helpers[@]}" "${ffmpeg_programs[@]}" bin/quor-codesign bin/quor-model; do
    [[ -x "$prefix/$program" ]] || fail "$program is not executable"
  done

  # Nothing installed leads back into the build tree: no run path in the
  # programs, no path of the build folder in any file.
  for program in "${helpers[@]}" bin/quor-codesign bin/quor-model; do
    if readelf -d "$prefix/$program" | grep -E '\((RPATH|RUNPATH)\)' >&2; then fail "$program has a run path"; fi
  done
  if grep -rlF "$build" "$prefix" >&2; then fail "installed files name the build folder $build"; fi

  # The installed tools run, and their manual pages are readable with man.
  expect_equal "quor-model --help" "usage: quor-model status
       quor-model install [--copy] FILE
       quor-model cache [clear]" "$("$prefix/bin/quor-model" --help)"
  local page
  for page in quor-model quor-codesign; do
    local rendered
    rendered=$(MANWIDTH=200 man -l "$prefix/share/man/man1/$page.1.gz" 2>&1 | col -b)
    [[ "$rendered" == *"NAME"*"$page - "*"SYNOPSIS"*"EXIT STATUS"* ]] || fail "man $page: $rendered"
  done
  MANPATH="$prefix/share/man" man -w quor-model >/dev/null || fail "man does not find quor-model under the prefix"
  # The copyright file carries the licences of what is linked statically.
  local copyright
  copyright=$(<"$prefix/share/doc/quor/copyright")
  [[ "$copyright" == *"Files: llama.cpp/* ggml/*"*"The ggml authors"*"License: Expat"*"Permission is hereby granted"* ]] ||
    fail "the copyright file lacks llama.cpp's licence"

  # The manifest lists every file installed: removing what it lists leaves none.
  expect_equal "install manifest" "$(files_under "$prefix" | sed "s|^|$prefix/|")" \
    "$(LC_ALL=C sort "$build/install_manifest.txt")"
  xargs -d '\n' rm -f <"$build/install_manifest.txt"
  expect_equal "files left after removing the manifest's" "" "$(files_under "$prefix")"

  # Each component installs its own part and nothing else.
  local component expected
  for component in runtime tools development; do
    case $component in
      runtime) expected=$(sorted "${helpers[@]}" "${ffmpeg_programs[@]}" "${documents[@]}") ;;
      tools) expected=$(sorted "${tools[@]}") ;;
      development) expected=$(sorted "${development[@]}") ;;
    esac
    install_into "$scratch/$component" "$component"
    expect_equal "files of component $component" "$expected" "$(files_under "$scratch/$component")"
  done
  finish
}

make_certificate() {  # NAME: NAME.pem and NAME.key in the scratch folder
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Quor Test $1" -keyout "$scratch/$1.key" -out "$scratch/$1.pem" 2>/dev/null
}
leaf_hash() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }

# Changes one byte of a program where it does not change what runs: the
# compiler's note in the .comment section.
change_one_byte() {
  local offset
  offset=$(grep -aboF 'GCC: (' "$1" | head -1 | cut -d: -f1)
  [[ -n "$offset" ]] || { fail "no compiler note in $1"; return; }
  printf ')' | dd of="$1" bs=1 seek=$((offset + 5)) conv=notrunc status=none
}

test_bundle() {
  local prefix="$scratch/prefix" host="$scratch/host"
  install_into "$prefix"
  make_certificate signer
  make_certificate other

  # The host project sees the installed package and nothing of this build.
  "$cmake" -S "$source_dir/examples/bundled_host" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DNOTES_CERTIFICATE="$scratch/signer.pem" -DNOTES_KEY="$scratch/signer.key" \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log" >&2; fail "the host project does not configure"; finish; }
  expect_equal "Quor_DIR" "Quor_DIR:PATH=$prefix/lib/cmake/Quor" "$(grep '^Quor_DIR:' "$host/CMakeCache.txt")"
  "$cmake" --build "$host" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "the host does not build"; finish; }

  # Every program of the bundle signed with the one certificate, each helper with its own identifier.
  local hash file identifier
  hash=$(leaf_hash "$scratch/signer.pem")
  for file in notes:com.example.notes quor-keychain:org.quor.keychain quor-ai-helper:org.quor.ai-helper; do
    identifier=${file#*:}
    file=${file%%:*}
    expect_equal "signature of $file" "Identifier=$identifier
TeamIdentifier=none
LeafCertificateSHA1=$hash" "$("$prefix/bin/quor-codesign" display "$host/$file")"
  done
  [[ ! -e "$host/quor-ai-helper-sim" ]] || fail "the simulated bridge is not part of a bundle"

  local served
  # The host library finds both helpers beside the host; the bridge has no
  # model in the test's home.
  served='broker: ready
store: done
read: "s3cret"
bridge: no model (model_not_ready)'
  local output
  output=$("$host/notes" alice s3cret) || fail "the built host is not served"
  expect_equal "the built bundle at work" "$served" "$output"

  # The installed bundle is the signed bundle, byte for byte, and works.
  "$cmake" --install "$host" --prefix "$scratch/installed" >/dev/null
  expect_equal "installed bundle" "$(sorted lib/notes/notes lib/notes/quor-ai-helper lib/notes/quor-keychain)" \
    "$(files_under "$scratch/installed")"
  for file in notes quor-ai-helper quor-keychain; do
    cmp -s "$host/$file" "$scratch/installed/lib/notes/$file" || fail "installed $file differs from the signed one"
  done
  output=$("$scratch/installed/lib/notes/notes" bob hunter2) || fail "the installed host is not served"
  expect_equal "the installed bundle at work" 'broker: ready
store: done
read: "hunter2"' "$(sed -n 1,3p <<<"$output")"

  # One file of the bundle changed after signing: it no longer verifies, and a
  # changed host is refused by its broker (status 2). (A changed broker or
  # bridge is caught by verification; a program cannot vouch for itself.)
  for file in notes quor-keychain quor-ai-helper; do
    rm -rf "$scratch/changed" && cp -a "$scratch/installed/lib/notes" "$scratch/changed"
    change_one_byte "$scratch/changed/$file"
    if "$prefix/bin/quor-codesign" verify "$scratch/changed/$file" >/dev/null 2>&1; then
      fail "$file changed after signing still verifies"
    fi
  done
  rm -rf "$scratch/changed" && cp -a "$scratch/installed/lib/notes" "$scratch/changed"
  change_one_byte "$scratch/changed/notes"
  output=$("$scratch/changed/notes" carol secret || true)
  expect_equal "bundle with the host changed" "broker: refused, status 2" "$(sed -n 1p <<<"$output")"
  # The unchanged bundle beside it is still served: the refusal is the change's doing.
  "$scratch/installed/lib/notes/notes" carol secret >/dev/null || fail "the unchanged bundle is refused"

  # A new certificate at the same path: the next build signs the whole bundle again.
  sleep 1
  cp "$scratch/other.pem" "$scratch/signer.pem"
  cp "$scratch/other.key" "$scratch/signer.key"
  "$cmake" --build "$host" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "rebuild"; }
  hash=$(leaf_hash "$scratch/other.pem")
  for file in notes quor-keychain quor-ai-helper; do
    expect_equal "$file signed again" "LeafCertificateSHA1=$hash" \
      "$("$prefix/bin/quor-codesign" display "$host/$file" | sed -n 3p)"
  done
  output=$("$host/notes" dave again) || fail "the bundle signed again is not served"

  # FFMPEG bundles the FFmpeg programs, or, without them, stops at configure time saying why.
  if ((${#ffmpeg_programs[@]} == 0)); then
    if "$cmake" -S "$source_dir/examples/bundled_host" -B "$scratch/host-ffmpeg" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DNOTES_CERTIFICATE="$scratch/signer.pem" -DNOTES_KEY="$scratch/signer.key" -DNOTES_FFMPEG=ON \
        >"$scratch/configure.log" 2>&1; then
      fail "FFMPEG configured without FFmpeg programs"
    fi
    grep -q "FFMPEG was given, but this Quor installation" "$scratch/configure.log" ||
      fail "FFMPEG without FFmpeg programs: $(cat "$scratch/configure.log")"
  else
    "$cmake" -S "$source_dir/examples/bundled_host" -B "$scratch/host-ffmpeg" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DNOTES_CERTIFICATE="$scratch/signer.pem" -DNOTES_KEY="$scratch/signer.key" -DNOTES_FFMPEG=ON >/dev/null &&
      "$cmake" --build "$scratch/host-ffmpeg" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "FFMPEG build"; }
    for file in quor-ffmpeg:org.quor.ffmpeg quor-ffprobe:org.quor.ffprobe; do
      expect_equal "signature of ${file%%:*}" "Identifier=${file#*:}" \
        "$("$prefix/bin/quor-codesign" display "$scratch/host-ffmpeg/${file%%:*}" | sed -n 1p)"
    done
    "$scratch/host-ffmpeg/quor-ffprobe" -version >/dev/null || fail "the bundled quor-ffprobe does not run"
  fi
  finish
}

package_status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }

test_debian() {
  local out="$scratch/packages"
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: installing a package with dpkg -i needs root (CI runs as root)"
    exit 77
  fi
  for package in quor-helpers quor-helpers-dev; do
    if [[ -n "$(package_status "$package")" && "$(package_status "$package")" != not-installed ]]; then
      fail "$package is installed on this machine already; remove it first (dpkg -r $package)"
      finish
    fi
  done
  "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; finish; }
  local arch main dev
  arch=$(dpkg --print-architecture)
  main="$out/quor-helpers_${version}_$arch.deb"
  dev="$out/quor-helpers-dev_${version}_$arch.deb"
  [[ -f "$main" && -f "$dev" ]] || { fail "no $main and $dev: $(ls "$out")"; finish; }

  # Depends from the libraries actually linked; a description; the copyright file
  # (read whole first: a grep -q that stops early would end the extraction with
  # SIGPIPE, which pipefail counts as a failure).
  local depends copyright
  depends=$(dpkg-deb -f "$main" Depends)
  copyright=$(dpkg-deb --fsys-tarfile "$main" | tar -xO ./usr/share/doc/quor-helpers/copyright)
  local library
  for library in libc6 libstdc++6 libssl3 libsimdjson libutf8proc libxxhash0; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
  done
  if ((${#ffmpeg_programs[@]} > 0)); then
    for library in libdav1d zlib1g; do
      [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library (quor-ffmpeg): $depends"
    done
    [[ "$copyright" == *"License: LGPL-2.1+"* ]] || fail "the package's copyright file lacks FFmpeg's licence"
  fi
  [[ "$(dpkg-deb -f "$dev" Depends)" == "quor-helpers (= $version)"* ]] || fail "the -dev package's Depends"
  [[ "$(dpkg-deb -f "$main" Description)" == *"quor-ai-helper runs one conversation turn"* ]] || fail "Description"
  [[ "$copyright" == *"The ggml authors"* ]] || fail "the package's copyright file lacks llama.cpp's licence"
  lintian --fail-on error --tag-display-limit 0 "$main" "$dev" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian reports errors"; }

  # Installed, the programs work from their Debian places.
  cleanups+=("dpkg -r quor-helpers-dev quor-helpers >/dev/null 2>&1")
  dpkg -i "$main" "$dev" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; finish; }
  local home="$scratch/home"
  mkdir -p "$home"
  "$QUOR_TEST_MODEL" "$scratch/model.gguf" "Hello" " from" " the" " package"
  env -i PATH=/usr/bin:/bin HOME="$home" /usr/bin/quor-model install --copy "$scratch/model.gguf" >/dev/null ||
    fail "installed quor-model install"
  local status
  status=$(env -i PATH=/usr/bin:/bin HOME="$home" /usr/bin/quor-model status) || fail "installed quor-model status: $status"
  [[ "$status" == *"$home/.local/share/quor/model.gguf"* ]] || fail "quor-model status: $status"
  # The bridge ends its turn early when its input ends, so the input stays
  # open until the turn is done (or 60 seconds have passed).
  local turn
  { printf '%s\n' '{"t":"status"}' '{"t":"start","prompt":"Who are you?"}'
    for _ in $(seq 600); do grep -q '"t":"done"' "$scratch/turn.out" 2>/dev/null && break; sleep 0.1; done
  } | env -i HOME="$home" /usr/libexec/quor/quor-ai-helper >"$scratch/turn.out"
  turn=$(<"$scratch/turn.out")
  [[ "$turn" == *'"available":true'* ]] || fail "the installed bridge does not see the model: $turn"
  [[ "$turn" == *'{"t":"done"'* ]] || fail "the installed bridge's turn did not end with done: $turn"
  local text
  text=$(grep -o '"text":"[^"]*"' <<<"$turn" | sed 's/"text":"//; s/"$//' | tr -d '\n')
  expect_equal "the installed bridge's answer" "Hello from the package" "$text"
  man -w quor-codesign >/dev/null || fail "man quor-codesign after installing the package"
  "$cmake" -S "$source_dir/examples/bundled_host" -B "$scratch/host" -G Ninja \
    -DNOTES_CERTIFICATE=/dev/null -DNOTES_KEY=/dev/null >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; fail "a host project does not find the package's Quor"; }
  expect_equal "Quor_DIR from the package" "Quor_DIR:PATH=/usr/lib/cmake/Quor" \
    "$(grep '^Quor_DIR:' "$scratch/host/CMakeCache.txt" || true)"

  # Removed, nothing of either package is left.
  dpkg -r quor-helpers-dev quor-helpers >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r"; }
  for package in quor-helpers quor-helpers-dev; do
    local after
    after=$(package_status "$package")
    [[ -z "$after" || "$after" == not-installed ]] || fail "$package after dpkg -r: $after"
  done
  local left
  left=$(for deb in "$main" "$dev"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed 's|^\.||' | grep -v '/$' |
    while read -r path; do if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi; done)
  expect_equal "files left after dpkg -r" "" "$left"
  for folder in /usr/libexec/quor /usr/share/doc/quor /usr/share/doc/quor-helpers /usr/lib/cmake/Quor; do
    [[ ! -e "$folder" ]] || fail "$folder is left after dpkg -r"
  done
  finish
}

case "${1:-}" in
  layout) test_layout ;;
  bundle) test_bundle ;;
  debian) test_debian ;;
  *) echo "usage: install_test.sh layout|bundle|debian" >&2; exit 2 ;;
esac
