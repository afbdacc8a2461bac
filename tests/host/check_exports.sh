#!/bin/sh
# The library's dynamic symbol table defines exactly the five C entry points, and its SONAME
# carries the major version.
set -eu
lib="$1"
expected="CreateMediaConverter CreateMediaRecord get_external_trace_mask set_external_trace_mask set_util_adapter_trace_sink"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exports differ:"; echo "  expected: $expected"; echo "  actual:   $actual"; exit 1
fi
readelf -d "$lib" | grep -q 'SONAME.*libmediaconverter\.so\.1' || { echo "SONAME missing"; exit 1; }
echo "exports ok"
