#!/bin/sh
# The library's dynamic symbol table defines exactly the 16 vidave_ exports.
lib=$1
expected="vidave_add_root vidave_add_user vidave_allow_cidr vidave_client_count
vidave_last_error vidave_list_line vidave_port vidave_remove_root vidave_remove_user
vidave_set_option vidave_simulate vidave_start vidave_stats_json vidave_stop
vidave_version vidave_vpath"
want=$(printf '%s\n' $expected | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the 16 vidave_ exports:"
  printf '%s\n' "$want" > /tmp/vidave_want.$$
  printf '%s\n' "$have" | diff /tmp/vidave_want.$$ - 
  rm -f /tmp/vidave_want.$$
  exit 1
fi
echo "exactly the 16 exports are defined"
