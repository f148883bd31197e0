#!/bin/sh
# no-client-symbols.sh PROGRAM SYMBOL...: fails when PROGRAM's symbol table (nm -C) holds any of the named
# classes or functions, e.g. the server carrying the client's proxy.
# no-client-symbols.sh --present PROGRAM SYMBOL...: the other way round, to show that the check sees them.
set -eu
want=absent
[ "$1" = "--present" ] && { want=present; shift; }
program=$1
shift
symbols=$(nm -C "$program") || { echo "$program: no symbols read" >&2; exit 2; }
[ -n "$symbols" ] || { echo "$program: no symbols read" >&2; exit 2; }
status=0
for symbol in "$@"; do
  count=$(printf '%s\n' "$symbols" | grep -cF -- "$symbol" || true)
  if [ "$want" = present ] && [ "$count" -eq 0 ]; then
    echo "$program was expected to hold $symbol" >&2
    status=1
  elif [ "$want" = absent ] && [ "$count" -gt 0 ]; then
    echo "$program must not hold $symbol ($count symbols), e.g.:" >&2
    printf '%s\n' "$symbols" | grep -F -- "$symbol" | head -3 | cut -c1-160 >&2
    status=1
  fi
done
exit "$status"
