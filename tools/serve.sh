#!/usr/bin/env bash
# Serves a folder (or a single file) read-only over FTP on 127.0.0.1:2121 and
# over HTTP (browsers, WebDAV) on 127.0.0.1:8080 for anonymous clients, setting everything up first: installs the missing build
# packages (Debian), configures and builds vidave-serve in Release into
# build-serve/ under the folder that tools/build-root.sh prints (outside the
# checkout, so that serving the checkout never serves its builds) when needed.
#
#   bash tools/serve.sh [PATH] [vidave-serve options...]
#
# PATH defaults to the current folder. Options after it pass through to
# vidave-serve and win over the defaults (e.g. --port 0, --http 0 for no HTTP). With --user, only
# the user logs in unless --anonymous on is given too.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$(bash "$here/tools/build-root.sh")/build-serve"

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

path=.
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    path=$1
    shift
fi
[ -e "$path" ] || { say "$path does not exist"; exit 2; }
path=$(realpath "$path")
# The root is named after the folder or file, and vidave-serve's start line
# shows that name. A name holding '=' cannot be written as NAME=PATH: the
# absolute path alone gets the same name from the library.
name=$(basename "$path")
case $name in
    *=*) root="$path" ;;
    /) root="top=/" ;; # the host's top folder has no last segment to name it by
    *) root="$name=$path" ;;
esac

# Anonymous logins are on unless a user is declared: then they follow the
# library's "auto" (off while a user exists), or an --anonymous given here.
anonymous=(--anonymous on)
for arg in "$@"; do
    case $arg in --user | --user=*) anonymous=() ;; esac
done

install_missing

if [ ! -f "$build/build.ninja" ]; then
    say "configuring $build"
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIDAVE_TESTS=OFF >&2
fi
# Ninja rebuilds only what changed, so this is quick when nothing did.
cmake --build "$build" --target vidave-serve >&2

# Passes vidave-serve's output through and adds the hint once the server is
# up. It ignores the stop signals so that it still passes on what
# vidave-serve prints while it stops.
announce() {
    trap '' INT TERM
    hinted=""
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in
            "serving ftp://"*)
                [ -n "$hinted" ] ||
                    say "open the ftp:// address above with any FTP client (curl, lftp, a file manager)"
                case $line in
                    *" and http://"*)
                        [ -n "$hinted" ] ||
                            say "open the http:// address with a browser, or mount it as WebDAV" ;;
                esac
                hinted=1 ;;
        esac
    done
}

exec "$build/tools/vidave-serve" --bind 127.0.0.1 --port 2121 --http 8080 "${anonymous[@]}" \
    --root "$root" "$@" \
    > >(announce)
