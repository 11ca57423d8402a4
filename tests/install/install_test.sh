#!/usr/bin/env bash
# The installed tree as its users meet it. Usage:
#   install_test.sh hosts|without-sound-server|deb BUILD_DIR SOURCE_DIR C_COMPILER
# hosts:                install into a fresh prefix; nothing of a sound server
#                       is NEEDED; a plain C host builds against it with
#                       pkg-config and with find_package and runs on the
#                       simulated system; its version macros, pkg-config's and
#                       the CMake package's version and `bte --version` agree;
#                       the installed bte finds the shipped presets beside
#                       itself and the listener's own first; the user unit names
#                       the installed bte.
# without-sound-server: the C host and `bte demo` with libpulse replaced by
#                       stand-ins that cannot serve (one that cannot load, one
#                       without its functions): both run on the simulated
#                       system, and the log says why pulse was passed over.
# deb:                  the Debian package's control fields and file list, and
#                       its bte run from the unpacked tree (never installed).
set -euo pipefail
mode=$1 build=$2 source=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A failure shows its last lines (the library's log is long).
fail() { echo "FAIL: $*" | tail -n 25 >&2; exit 1; }
# The tests drive the simulated system: a developer's sound server must never
# have its default changed by them.
export BTE_PLATFORM=sim BTE_SIM_SOURCE=sine:1000
export HOME=$work/home XDG_DATA_HOME=
mkdir -p "$HOME"

install_prefix() {
  cmake --install "$build" --prefix "$1" >/dev/null
}

build_hosts() {  # prefix -> $work/host-pc, $work/host-cmake/host
  local prefix=$1
  PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  export PKG_CONFIG_PATH
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$source/tests/install/host/host.c" -o "$work/host-pc" \
    $(pkg-config --cflags --libs BTEDriverLib) -lm
  cmake -S "$source/tests/install/host" -B "$work/host-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/host-cmake" >/dev/null
}

case $mode in
hosts)
  prefix=$work/prefix
  install_prefix "$prefix"
  for f in lib/libBTEDriverLib.so lib/libBTEDriverLib.so.2 include/BTEDriverLib.h include/BTEDriverLibVersion.h \
           lib/pkgconfig/BTEDriverLib.pc lib/cmake/BTEDriverLib/BTEDriverLibConfig.cmake \
           lib/cmake/BTEDriverLib/BTEDriverLibConfigVersion.cmake bin/bte share/bte/presets/music.txt \
           share/doc/btedriverlib/README.md lib/systemd/user/bte.service; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  soname=$(readelf -d "$prefix/lib/libBTEDriverLib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libBTEDriverLib.so.2 ] || fail "soname is '$soname'"
  for binary in "$prefix/lib/libBTEDriverLib.so" "$prefix/bin/bte"; do
    if readelf -d "$binary" | grep NEEDED | grep -Ei 'pulse|pipewire'; then
      fail "$binary needs a sound-server library"
    fi
  done

  build_hosts "$prefix"
  tool_version=$("$prefix/bin/bte" --version)
  for host in "$work/host-pc" "$work/host-cmake/host"; do
    out=$(LD_LIBRARY_PATH=$prefix/lib "$host" "$prefix/share/bte/presets/music.txt") || fail "$host: $out"
    host_version=$(sed -n 's/^host built against BTEDriverLib //p' <<<"$out")
    [ "bte $host_version" = "$tool_version" ] || fail "$host says '$host_version', bte says '$tool_version'"
  done
  [ "bte $(pkg-config --modversion BTEDriverLib)" = "$tool_version" ] || fail "pkg-config version"
  [ "bte $(cat "$work/host-cmake/package-version.txt")" = "$tool_version" ] || fail "CMake package version"

  # Named presets: the shipped ones beside the installed tool, in a tree that
  # knows nothing of the build; one of the listener's own replaces its namesake.
  mv "$prefix" "$work/moved"
  prefix=$work/moved
  out=$(cd "$work" && "$prefix/bin/bte" demo --seconds 1 --out "$work/demo" 2>&1) || fail "demo: $out"
  grep -qF "LoadPreset 0 ($prefix/bin/../share/bte/presets/music.txt)" <<<"$out" || fail "demo's presets: $out"
  mkdir -p "$HOME/.local/share/bte/presets"
  cp "$source/presets/data/night.txt" "$HOME/.local/share/bte/presets/music.txt"
  out=$(cd "$work" && "$prefix/bin/bte" demo --seconds 1 --out "$work/demo" 2>&1) || fail "demo: $out"
  grep -qF "LoadPreset 0 ($HOME/.local/share/bte/presets/music.txt)" <<<"$out" || fail "listener's preset: $out"
  grep -qF "LoadPreset 0 ($prefix/bin/../share/bte/presets/movies.txt)" <<<"$out" || fail "shipped movies: $out"
  mkdir -p "$work/data/bte/presets"
  cp "$source/presets/data/voice.txt" "$work/data/bte/presets/music.txt"
  out=$(cd "$work" && XDG_DATA_HOME=$work/data "$prefix/bin/bte" demo --seconds 1 --out "$work/demo" 2>&1) ||
    fail "demo: $out"
  grep -qF "LoadPreset 0 ($work/data/bte/presets/music.txt)" <<<"$out" || fail "XDG_DATA_HOME preset: $out"

  unit=$prefix/lib/systemd/user/bte.service
  grep -qx "ExecStart=$work/prefix/bin/bte run" "$unit" || fail "unit: $(cat "$unit")"
  grep -qx "ExecStopPost=$work/prefix/bin/bte restore" "$unit" || fail "unit: $(cat "$unit")"
  grep -qx "Restart=on-failure" "$unit" || fail "unit: $(cat "$unit")"
  if command -v systemd-analyze >/dev/null; then
    # The unit as systemd reads it: every line understood, the tool there.
    sed "s|$work/prefix|$prefix|" "$unit" >"$work/bte.service"
    verdict=$(systemd-analyze verify "$work/bte.service" 2>&1) || fail "systemd-analyze: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze: $verdict"
  else
    echo "note: no systemd-analyze; the unit's syntax is not checked" >&2
  fi
  ;;

without-sound-server)
  prefix=$work/prefix
  install_prefix "$prefix"
  build_hosts "$prefix"
  mkdir -p "$work/cannot-load" "$work/incomplete"
  # A libpulse that needs a library nowhere to be found, and one that loads
  # but has none of the functions.
  echo 'int bte_missing(void); int pa_stand_in(void) { return bte_missing(); }' >"$work/missing.c"
  echo 'int bte_missing(void) { return 0; }' >"$work/need.c"
  "$cc" -shared -fPIC -o "$work/libbte-missing.so" "$work/need.c"
  "$cc" -shared -fPIC -Wl,-soname,libpulse.so.0 -o "$work/cannot-load/libpulse.so.0" "$work/missing.c" \
    -L"$work" -lbte-missing
  rm "$work/libbte-missing.so"
  echo 'int pa_stand_in;' >"$work/empty.c"
  "$cc" -shared -fPIC -Wl,-soname,libpulse.so.0 -o "$work/incomplete/libpulse.so.0" "$work/empty.c"
  # The automatic choice, which tries pipewire and then pulse. Should a
  # stand-in fail to stand in, the servers named here do not exist, so no
  # listener's default output is changed either way.
  unset BTE_PLATFORM
  export PULSE_SERVER=unix:$work/no-server PIPEWIRE_REMOTE=$work/no-pipewire
  for standin in cannot-load incomplete; do
    export LD_LIBRARY_PATH=$work/$standin:$prefix/lib
    for host in "$work/host-pc" "$work/host-cmake/host"; do
      out=$("$host" "$prefix/share/bte/presets/music.txt" 2>&1) || fail "$standin: $host: $out"
      grep -q 'Platform: pulse not available: cannot use libpulse.so.0' <<<"$out" || fail "$standin: no reason: $out"
      grep -q 'Platform: sim' <<<"$out" || fail "$standin: $host not on sim: $out"
    done
    # The demo runs a simulated system of its own: what matters is that the
    # tool loads and plays at all.
    out=$(cd "$work" && "$prefix/bin/bte" demo --seconds 1 --out "$work/demo" 2>&1) || fail "$standin: demo: $out"
    [ -s "$work/demo/processed.wav" ] || fail "$standin: demo wrote nothing"
    rm -rf "$work/demo"
  done
  ;;

deb)
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
  deb=$(ls "$work"/package/*.deb)
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = btedriverlib ] || fail "Package: $(field Package)"
  tool_version=$("$build/tools/bte" --version)
  [ "bte $(field Version)" = "$tool_version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  grep -q 'libc6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"
  grep -q 'libstdc++6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"
  if grep -qi pulse <<<"$(field Depends)"; then fail "libpulse is a dependency: $(field Depends)"; fi
  grep -q 'libpulse0' <<<"$(field Recommends)" || fail "Recommends: $(field Recommends)"
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/lib/libBTEDriverLib.so.2.1.2 ./usr/lib/libBTEDriverLib.so.2 ./usr/lib/libBTEDriverLib.so \
           ./usr/include/BTEDriverLib.h ./usr/include/BTEDriverLibVersion.h ./usr/lib/pkgconfig/BTEDriverLib.pc \
           ./usr/lib/cmake/BTEDriverLib/BTEDriverLibConfig.cmake ./usr/bin/bte ./usr/share/bte/presets/music.txt \
           ./usr/share/doc/btedriverlib/README.md ./usr/lib/systemd/user/bte.service; do
    grep -qxF "$f" <<<"$files" || fail "not in the package: $f"
  done
  if grep -v '^\./usr/' <<<"$files" | grep -vx '\./'; then fail "files outside /usr"; fi
  if grep -q '_CPack_Packages\|/tmp/' <<<"$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/bte.service)"; then
    fail "the unit names the staging folder"
  fi
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/bte.service | grep -qx 'ExecStart=/usr/bin/bte run' ||
    fail "the unit's ExecStart"
  dpkg-deb -x "$deb" "$work/unpacked"
  out=$(cd "$work" && "$work/unpacked/usr/bin/bte" demo --seconds 1 --out "$work/demo" 2>&1) || fail "demo: $out"
  grep -qF "$work/unpacked/usr/bin/../share/bte/presets/music.txt" <<<"$out" || fail "packaged presets: $out"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "install_test $mode: ok"
