#!/bin/sh
# librkservice.so shows the process its flat interface and the classes of its
# public headers only: nothing of the HTTP library linked into it (or of any
# other library) is exported, asked for by name, or loaded as a shared copy.
#   rk_exports_check.sh LIBRARY
set -u
lib=$1
status=0
others=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' |
  grep -vxE 'StartLogger|AddRkService|StartRkService|StopRkService|RemoveRkService|ReleaseRkService|GetServiceAddress|GetServiceVersion|FreeMemory' |
  c++filt | grep -vE '^((vtable|typeinfo|typeinfo name) for )?rkservice::')
if [ -n "$others" ]; then
  echo "exported beyond the interface:"
  echo "$others" | head -20
  status=1
fi
asked=$(nm -D --undefined-only "$lib" | awk '{ print $NF }' | c++filt |
  grep -E '^((vtable|typeinfo|typeinfo name|guard variable) for )?(web|pplx|utility|Concurrency|crossplat)::')
if [ -n "$asked" ]; then
  echo "looked up by name at run time:"
  echo "$asked" | head -20
  status=1
fi
if readelf -d "$lib" | grep -q 'NEEDED.*libcpprest'; then
  echo "$lib needs a shared libcpprest"
  status=1
fi
exit $status
