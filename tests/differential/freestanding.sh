# SPDX-License-Identifier: MIT
# Checks that each library needs no shared library and leaves undefined no
# symbol but the one named after it ("" for none).
#   freestanding.sh LIBRARY ALLOWED [LIBRARY ALLOWED...]
set -eu
status=0
while [ $# -ge 2 ]; do
  needed=$(readelf -dW "$1" | grep NEEDED || true)
  undefined=$(readelf --dyn-syms -W "$1" | awk '$7 == "UND" && $8 != "" { print $8 }' |
    sed 's/@.*//' | grep -vxF "${2:-none}" || true)
  if [ -n "$needed$undefined" ]; then
    echo "freestanding: $1 needs: $needed $undefined" >&2
    status=1
  fi
  shift 2
done
exit $status
