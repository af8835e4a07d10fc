#!/bin/sh
# Configures the project another way than the build that runs the tests, in
# WORK, and checks what that way promises:
#   without-tools: tests on and vidave-serve off configures, and leaves out
#     only the tests of vidave-serve;
#   debug-api21: the library alone built without optimisation keeps to the
#     API 21 allow list ALLOW.
# Usage: check_variant.sh MODE CMAKE GENERATOR CC CXX SOURCE WORK [ALLOW]
set -eu
mode=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 src=$6 work=$7
configure() {
  "$cmake" --fresh -S "$src" -B "$work" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null
}
case $mode in
  without-tools)
    configure -DVIDAVE_TOOLS=OFF -DVIDAVE_TESTS=ON
    tests=$work/tests/CTestTestfile.cmake
    grep -q e2e_test_curl "$tests" || { echo "end-to-end tests missing"; exit 1; }
    if grep -q e2e_test_serve_tool "$tests"; then
      echo "the tests of vidave-serve are there without it"
      exit 1
    fi
    echo "configured with tests and without vidave-serve"
    ;;
  debug-api21)
    configure -DCMAKE_BUILD_TYPE=Debug -DVIDAVE_TESTS=OFF -DVIDAVE_TOOLS=OFF
    "$cmake" --build "$work" --target vidave >/dev/null
    exec sh "$(dirname "$0")/check_api21.sh" "$work/libvidave.so" "$8"
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
