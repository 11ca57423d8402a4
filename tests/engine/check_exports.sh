#!/usr/bin/env bash
# The shared library exports exactly the functions the public header declares,
# all with plain C names.
set -euo pipefail
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u)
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
