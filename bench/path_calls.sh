#!/usr/bin/env bash
# System calls per path command: runs bench_paths --once under strace (the
# session runs on the calling thread, so the FUSE daemon is not traced) for
# 0 and for N repetitions of each command and prints, per command, the calls
# that one repetition adds (all of them, then by name), on disk or with
# --fuse through the bindfs mount.
#   bash bench/path_calls.sh BUILD_DIR [--fuse] [N]
set -euo pipefail
build=$1; shift
fuse=""
[ "${1:-}" = --fuse ] && { fuse=--fuse; shift; }
reps=${1:-100}
bin=$build/bench/bench_paths
tmp=$(mktemp -d /tmp/vidave-path-calls-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The calls made between the session markers, one name a line.
calls() {
  strace -qq -o "$tmp/trace" "$bin" --once "$1" "$2" $fuse 2>/dev/null
  awk '/write\(2, "-- session --/ {on=1; next} /write\(2, "-- done --/ {on=0}
       on { sub(/^[0-9]+ +/, ""); sub(/\(.*/, ""); if ($0 !~ /^[<+]/ && $0 != "") print }' \
    "$tmp/trace"
}

for cmd in RETR SIZE CWD LIST MIRROR; do
  n=$reps
  [ $cmd = MIRROR ] && n=1
  calls $cmd 0 | sort | uniq -c > "$tmp/base"
  calls $cmd $n | sort | uniq -c > "$tmp/many"
  join -1 2 -2 2 -a 2 -e 0 -o 0,1.1,2.1 <(sort -k2 "$tmp/base") <(sort -k2 "$tmp/many") |
    awk -v n=$n -v cmd=$cmd '{ d = ($3 - $2) / n; if (d > 0) { by = by sprintf(" %s %.4g", $1, d); t += d } }
         END { printf "%-7s %6.4g calls:%s\n", cmd, t, by }'
done
