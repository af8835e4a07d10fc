#!/bin/sh
# Installs the build tree BUILD into a staging prefix and runs the example
# from the installed jar and libraries.
set -eu
build=$1 java=$2 tests_jar=$3 folder=$4
stage=$build/java-install-test
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
libdir=$(ls -d "$stage"/lib*)
"$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -cp "$stage/share/java/vidave.jar:$tests_jar" Example "$folder" 0
