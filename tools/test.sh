#!/usr/bin/env bash
# The one test command: installs what the tests need on a fresh Debian
# machine, then builds and tests vidave with g++ and clang (warnings are
# errors), under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, runs every fuzz target for a short time, and
# cross-compiles for 64-bit ARM to run the tests under qemu-user.
# The tls stage builds with FTPS (OpenSSL); so do the sanitizer stages, which
# thereby cover the TLS code paths as well as every clear one.
#   bash tools/test.sh            everything
#   bash tools/test.sh gcc asan   only the named stages
# Each stage builds in build-ci-STAGE under the folder that
# tools/build-root.sh prints, outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build_root=$(bash tools/build-root.sh)
jobs=$(nproc)
arm64_limit_s=1800 # the whole emulated test run, on top of each test's own limit

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev googletest
          binutils pkg-config python3 curl wget lftp iproute2 procps
          tnftp inetutils-ftp
          default-jdk-headless junit4 proguard-cli libjetbrains-annotations-java
          nodejs rclone aria2 python3-ftputil ffmpeg cadaver
          g++-aarch64-linux-gnu qemu-user
          libssl-dev openssl sslscan testssl.sh
          unzip p7zip-full libarchive-tools
          davfs2 gvfs gvfs-backends dbus libglib2.0-bin chromium)
# install_missing PACKAGE...: installs those not installed yet.
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
}

# configure DIR COMPILER EXTRA-CMAKE-ARGS...
configure() {
  local dir=$1 cc=$2; shift 2
  local cxx=g++
  [ "$cc" = clang ] && cxx=clang++
  CC=$cc CXX=$cxx cmake -S "$top" -B "$dir" -G Ninja -DVIDAVE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

stage() {
  local name=$1 dir=$build_root/build-ci-$1
  echo "== $name"
  case $name in
    gcc)   configure "$dir" gcc; run_ctest "$dir" ;;
    clang) configure "$dir" clang; run_ctest "$dir" ;;
    tls)   configure "$dir" gcc -DVIDAVE_TLS=ON; run_ctest "$dir" ;;
    asan)  configure "$dir" clang -DVIDAVE_SANITIZE="address;undefined" -DVIDAVE_TLS=ON
           ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
             run_ctest "$dir" ;;
    tsan)  configure "$dir" clang -DVIDAVE_SANITIZE=thread -DVIDAVE_TLS=ON
           TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$dir" -L threads ;;
    fuzz)  configure "$dir" clang -DVIDAVE_FUZZ=ON -DVIDAVE_FUZZ_SECONDS=15 -DVIDAVE_TLS=ON \
             -DVIDAVE_TESTS=OFF -DVIDAVE_TOOLS=OFF -DVIDAVE_JAVA=OFF
           run_ctest "$dir" -L fuzz ;;
    # The Java tests need a JVM of the target, and the package and
    # configure-variant checks set up a second build that knows no toolchain
    # file: they stay with the native stages. So do the bursts, whose 2000
    # connections a second are a rate for a native acceptor; emulated, it
    # takes them several times slower (the full descriptor table itself is
    # tested in test_net).
    arm64) configure "$dir" gcc -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake"
           timeout "$arm64_limit_s" ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
             -LE java -E '^(package|configure_without_tools|e2e_test_bursts|e2e_test_http_bursts)$' ;;
    *) echo "unknown stage $name" >&2; exit 2 ;;
  esac
}

install_missing "${packages[@]}"
# Debian's nodejs comes without npm (the basic-ftp test installs its client
# with it); NodeSource's nodejs brings its own and conflicts with Debian's npm.
command -v npm >/dev/null 2>&1 || install_missing npm
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(gcc clang tls asan tsan fuzz arm64)
for s in "${stages[@]}"; do stage "$s"; done
echo "== all stages passed: ${stages[*]}"
