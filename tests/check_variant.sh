#!/bin/sh
# Configures the project another way than the build that runs the tests, in
# WORK, and checks what that way promises:
#   without-tools: tests on and vidave-serve off configures, and leaves out
#     only the tests of vidave-serve;
#   debug-api21: the library alone built without optimisation keeps to the
#     API 21 allow list ALLOW;
#   java-auto: without the annotations jar or without the JNI headers, a
#     plain configure leaves the Java binding out and says what it lacks,
#     while one that asks for the binding (VIDAVE_JAVA=ON) stops there.
# Usage: check_variant.sh MODE CMAKE GENERATOR CC CXX SOURCE WORK [ALLOW]
set -eu
mode=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 src=$6 work=$7
configure_fresh() {
  "$cmake" --fresh -S "$src" -B "$work" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@"
}
configure() { configure_fresh "$@" >/dev/null; }
# What a configure prints on both streams, as its output.
configure_output() { configure_fresh "$@" 2>&1; }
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
  java-auto)
    lib_only="-DVIDAVE_TESTS=OFF -DVIDAVE_TOOLS=OFF"
    for row in "-DVIDAVE_ANNOTATIONS_JAR=$work/no-such.jar|the JetBrains annotations jar" \
                "-DCMAKE_DISABLE_FIND_PACKAGE_JNI=ON|a JDK with the JNI headers"; do
      hide=${row%%|*} lacks=${row#*|}
      # shellcheck disable=SC2086 # lib_only is two arguments
      out=$(configure_output $lib_only "$hide") || { echo "$hide: configure failed: $out"; exit 1; }
      case $out in
        *"Java binding: off, it needs $lacks"*) ;;
        *) echo "$hide: no word of the Java binding being off for want of $lacks: $out"; exit 1 ;;
      esac
      if grep -q vidave_jni "$work/build.ninja"; then
        echo "$hide: the Java binding is built all the same"
        exit 1
      fi
      # shellcheck disable=SC2086
      if out=$(configure_output $lib_only "$hide" -DVIDAVE_JAVA=ON); then
        echo "$hide -DVIDAVE_JAVA=ON: configured without what the binding needs"
        exit 1
      fi
      case $out in
        *"VIDAVE_JAVA=ON needs $lacks"*) ;;
        *) echo "$hide -DVIDAVE_JAVA=ON: the error does not name $lacks: $out"; exit 1 ;;
      esac
    done
    echo "the Java binding follows what is found, and ON insists"
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
