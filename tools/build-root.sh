#!/bin/sh
# Prints the folder under which tools/serve.sh and tools/test.sh build this
# checkout: outside it, so that serving the checkout never serves (or lets a
# client mirror) its builds. One folder per checkout, under the user's cache
# folder, named after the checkout's folder and a checksum of its path, so
# that two checkouts of one name never share a build.
#   bash tools/build-root.sh     e.g. /home/anna/.cache/vidave/vidave-1234567890
set -eu
top=$(cd "$(dirname "$0")/.." && pwd -P)
sum=$(printf '%s' "$top" | cksum | cut -d' ' -f1)
printf '%s/vidave/%s-%s\n' "${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}" "$(basename "$top")" "$sum"
