#!/bin/sh
# no-gui-libraries.sh PROGRAM: fails when PROGRAM's ELF needs Qt Widgets or Qt Gui.
# no-gui-libraries.sh --needs-gui PROGRAM: the other way round, to show that the check sees them.
set -eu
want_gui=no
[ "$1" = "--needs-gui" ] && { want_gui=yes; shift; }
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "$1: no needed libraries read" >&2; exit 2; }
gui=$(echo "$needed" | grep -E '^libQt6(Widgets|Gui)\.so' || true)
echo "$1 needs: $(echo $needed)"
if [ "$want_gui" = yes ]; then
  [ -n "$gui" ] || { echo "$1 was expected to need Qt Widgets" >&2; exit 1; }
elif [ -n "$gui" ]; then
  echo "$1 must not need: $(echo $gui)" >&2
  exit 1
fi
