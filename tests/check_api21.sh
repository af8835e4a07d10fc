#!/bin/sh
# Fails when a library of vidave (libvidave.so, or the Java binding's
# libvidave_jni.so, which holds it) needs a C library function that is not
# in the allow list of functions Android's C library offers at API level 21.
# C++ runtime symbols are left out: on Android the runtime is linked in
# statically (c++_static) and hidden by the version script. On arm64 the
# runtime's atomics helpers ask for the CPU's features through __getauxval
# (glibc's libgcc; Android's runtime calls getauxval, there since API 18).
# The functions of the TLS library (symbol version OPENSSL_*) are left out
# too: an Android build links a static OpenSSL built for Android's C
# library; what the library's own TLS code calls from the C library is still
# checked here.
lib=$1
allow=$2
[ -r "$allow" ] || { echo "cannot read the allow list $allow"; exit 1; }
needed=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -v '@OPENSSL_' | sed 's/@.*//' \
  | grep -vE '^(_Z|__cxa_|__gxx_personality|_Unwind_|_ITM_|__gmon_start__$|__getauxval$)' | sort -u)
missing=$(printf '%s\n' "$needed" | grep -vxF -f "$allow" || true)
if [ -n "$missing" ]; then
  echo "$(basename "$lib") uses functions outside the API 21 allow list ($allow):"
  printf '  %s\n' $missing
  exit 1
fi
echo "all $(printf '%s\n' "$needed" | wc -l) C library functions are in the API 21 allow list"
