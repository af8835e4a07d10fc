#!/bin/sh
# Serves a folder read-only over FTP on 127.0.0.1:2121 for anonymous clients,
# setting everything up first: installs the missing build packages (Debian),
# configures and builds vidave-serve in Release into build-serve/ when needed.
#
#   tools/serve.sh [FOLDER] [vidave-serve options...]
#
# FOLDER defaults to the current folder. Options after it pass through to
# vidave-serve and win over the defaults (e.g. --port 0, --user NAME).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-serve"

say() { printf 'serve.sh: %s\n' "$*" >&2; }

# Installs the Debian packages for the tools that are missing, and only then.
install_missing() {
    missing=""
    command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
    command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
    command -v g++ >/dev/null 2>&1 || missing="$missing g++"
    command -v cc >/dev/null 2>&1 || missing="$missing gcc"
    [ -n "$missing" ] || return 0
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || { say "need root to install:$missing"; exit 1; }
        sudo=sudo
    fi
    say "installing:$missing"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    # shellcheck disable=SC2086 # the package list is meant to split
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

folder=.
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    folder=$1
    shift
fi
[ -d "$folder" ] || { say "$folder is not a folder"; exit 2; }
folder=$(cd "$folder" && pwd)
# The root is named after the folder, and vidave-serve's start line shows
# that name. A name holding '=' cannot be written as NAME=PATH: the absolute
# path alone gets the same name from the library.
name=$(basename "$folder")
case $name in
    *=*) root="$folder" ;;
    /) root="top=/" ;; # the host's top folder has no last segment to name it by
    *) root="$name=$folder" ;;
esac

install_missing

if [ ! -f "$build/build.ninja" ]; then
    say "configuring $build"
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDAVE_TESTS=OFF >&2
fi
# Ninja rebuilds only what changed, so this is quick when nothing did.
cmake --build "$build" --target vidave-serve >&2

say "open the ftp:// address below with any FTP client (curl, lftp, a file manager)"
exec "$build/tools/vidave-serve" --bind 127.0.0.1 --port 2121 --anonymous on --root "$root" "$@"
