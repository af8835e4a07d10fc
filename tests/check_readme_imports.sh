#!/bin/sh
# Fails when libvidave.so imports a C library function that README's list
# of what the library calls does not name (in backquotes). The C++ runtime
# and the TLS library are left out as in check_api21.sh, and so are the
# platform hooks behind errno and thread-local storage; the mem* and str*
# functions are named there as a group, which takes in bcmp too (clang's
# memcmp when only equality counts).
lib=$1
readme=$2
[ -r "$readme" ] || { echo "cannot read $readme"; exit 1; }
needed=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -v '@OPENSSL_' | sed 's/@.*//' \
  | grep -vE '^(_Z|__cxa_|__gxx_personality|_Unwind_|_ITM_|__gmon_start__$|__getauxval$)' \
  | grep -vE '^(__errno_location|__tls_get_addr|mem[a-z]*|str[a-z]*|bcmp)$' | sort -u)
missing=""
for f in $needed; do
  grep -qF "\`$f\`" "$readme" || missing="$missing $f"
done
if [ -n "$missing" ]; then
  echo "libvidave.so calls C library functions that $readme does not list:"
  printf '  %s\n' $missing
  exit 1
fi
echo "README names all $(printf '%s\n' "$needed" | wc -l) C library functions the library calls"
