#!/bin/sh
# Runs a cross-built Windows program under wine, quietly, in the build's own
# wine prefix (WINEPREFIX, when set, wins). The first caller makes the prefix;
# callers running side by side (ctest -j) wait for it instead of racing.
set -e
: "${SORVANE_WINEPREFIX:?}"
export WINEPREFIX="${WINEPREFIX:-$SORVANE_WINEPREFIX}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko to offer to install: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' >/dev/null 2>&1
fi
exec wine "$@"
