#!/bin/sh
# The JNI glue exports JNI_OnLoad alone: it binds its native methods by table.
have=$(nm -D --defined-only "$1" | awk '{print $NF}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$')
if [ "$have" != JNI_OnLoad ]; then
  echo "libvidave_jni.so exports more than JNI_OnLoad:"
  echo "$have"
  exit 1
fi
echo "the JNI glue exports JNI_OnLoad alone"
