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
mkdir -p "$(dirname "$WINEPREFIX")"
# wine's server and its background services outlive the program that starts
# them; started from here they hold no pipe of the caller's open, so ctest
# sees each test end with its program. The server stays a minute after its
# last program, so a test run starts it once.
flock --close "$WINEPREFIX.lock" sh -c '
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }
  if wineserver -p60; then wine cmd /c exit; fi' </dev/null >/dev/null 2>&1 || true
# Debian's wine has no preloader to keep its fixed addresses free, and now
# and then the randomised layout of a new process takes the page where wine
# maps its shared user data: the program dies before it starts, printing
# nothing ("failed to map the shared user data", about one start in 2,000
# with six side by side). Without the randomising, no start failed in 9,000.
# Where the personality cannot be set (some containers), wine runs as it is.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R wine "$@"
fi
exec wine "$@"
