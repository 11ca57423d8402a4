#!/usr/bin/env bash
# The library exports exactly the functions the public header declares, all
# with plain C names: the ELF shared object's dynamic symbols, or the Windows
# DLL's export table (read with the mingw-w64 objdump, or $OBJDUMP).
set -euo pipefail
lib=$1
header=$2
if [ "$(head -c 2 "$lib")" = "MZ" ]; then
  objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
  # The name table lists one export a line: "[   0] BTEDriverLib_Create", the
  # name last (newer objdumps put the ordinal and hint before it).
  exported=$("$objdump" -p "$lib" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && NF == 0 {t=0} t && /^[[:space:]]*\[/ {print $NF}' |
    sort -u)
else
  exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
fi
declared=$(grep -oE '\b(BTEDriverLib|BTE_W1Limiter)_[A-Za-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
bad=$(printf '%s\n' "$exported" | grep -vE '^(BTEDriverLib|BTE_W1Limiter)_' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
if [ "$exported" != "$declared" ]; then
  echo "exports and header declarations differ:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
count=$(echo "$exported" | wc -l)
if [ "$count" -ne 43 ]; then
  echo "the host's interface has 43 functions; found $count"; exit 1
fi
echo "exports match the header: $count functions"
