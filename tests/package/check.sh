#!/bin/sh
# Installs the build tree BUILD into a staging prefix, then builds and runs a
# tiny C consumer against it, once through find_package and once through
# pkg-config.
set -eu
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$build/package-test
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/stage" >/dev/null
libdir=$(ls -d "$work"/stage/lib*)

cmake -S "$src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/stage" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake/consumer" | grep -q '"running":false'

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
cc -Wall -Werror -o "$work/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs vidave)
LD_LIBRARY_PATH=$libdir "$work/consumer-pc" | grep -q '"running":false'
echo "find_package and pkg-config consumers built and ran"
