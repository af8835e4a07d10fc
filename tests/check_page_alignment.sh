#!/bin/sh
# Every LOAD segment of each library given is aligned to at least 16 KiB, so
# the libraries load where the kernel's pages are 16 KiB (as on many arm64
# phones) as well as where they are 4 KiB.
set -eu
min_align=16384
status=0
for lib in "$@"; do
  aligns=$(readelf -lW "$lib" | awk '$1 == "LOAD" { print $NF }')
  if [ -z "$aligns" ]; then
    echo "$lib: no LOAD segment found"
    status=1
  fi
  for align in $aligns; do
    if [ $((align)) -lt $min_align ]; then
      echo "$lib: a LOAD segment is aligned to $align, below 0x4000"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "every LOAD segment is aligned to 16 KiB or more"
exit $status
