#!/usr/bin/env bash
# Installs what the build needs (Debian packages) when it is missing, then
# configures and builds one tree. Usage: scripts/bootstrap.sh [BUILD_DIR [CMAKE ARGS...]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true

# A caller that needs more (the sound server for the pulse tests) names them here.
# dpkg-dev and file: cpack's Debian package works out its dependencies with them.
# chromium and its driver: the control page is tested in a real browser.
read -r -a extra_packages <<<"${BTE_EXTRA_PACKAGES:-}"
"$here/scripts/install-packages.sh" cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
  libbenchmark-dev libfftw3-dev libpulse-dev libpipewire-0.3-dev libsndfile1-dev libsoxr-dev binutils locales pkg-config dpkg-dev file \
  nlohmann-json3-dev libcpp-httplib-dev chromium chromium-driver "${extra_packages[@]}"

# The tests read and print numbers under a decimal-comma locale too.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ "$(id -u)" -eq 0 ]; then
    sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
  else
    echo "note: no de_DE.UTF-8 locale; the decimal-comma tests will be skipped" >&2
  fi
fi

cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" --parallel
