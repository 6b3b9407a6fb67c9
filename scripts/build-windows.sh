#!/usr/bin/env bash
# Cross-builds Sorvane for 64-bit Windows on Debian 12 and packs the zip:
#   bash scripts/build-windows.sh [BUILD_DIR]      (default: build-win64)
# gives BUILD_DIR/sorvane.exe (the window), BUILD_DIR/sorvane-convert.exe
# (the command line), BUILD_DIR/dist/sorvane-win64.zip and the installer
# BUILD_DIR/dist/sorvane-VERSION-win64-setup.exe. Installs what it
# needs with apt-get when something is missing (as root, or through sudo).
# SORVANE_WIN_TESTS=ON also builds the test suites (they run under wine with
# scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-win64}")
tests=${SORVANE_WIN_TESTS:-OFF}

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
          wine wine64 fonts-wqy-microhei librsvg2-bin python3 zip googletest nsis)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_GUI=OFF -DSORVANE_BUILD_BENCH=OFF \
  -DSORVANE_BUILD_TESTS="$tests" >/dev/null
# The wine prefix first, so that finding the tests in the built programs
# (which runs them under wine) does not wait for it.
if [ "$tests" = ON ]; then
  SORVANE_WINEPREFIX="$build/wineprefix" sh cmake/wine-emulator.sh cmd /c exit >/dev/null 2>&1 || true
fi
cmake --build "$build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))"

# The two programs side by side at the top of the build folder, as a user gets them.
for exe in "$build"/frontend/win32/sorvane.exe "$build"/cli/sorvane-convert.exe; do
  [ -f "$exe" ] && cp -f "$exe" "$build/"
done

# The zip: both programs, a read-me and the licence texts, in one folder that
# runs from wherever it is unpacked.
stage="$build/dist/sorvane-win64"
rm -rf "$stage" "$build/dist/sorvane-win64.zip"
mkdir -p "$stage"
cp "$build/sorvane-convert.exe" "$stage/"
[ -f "$build/sorvane.exe" ] && cp "$build/sorvane.exe" "$stage/"
cp -r examples "$stage/examples"
rm -rf "$stage/examples/src"
# Text files in Windows' own form: CRLF line ends, UTF-8 with a byte-order mark
# so that Notepad on any code page shows the Chinese.
to_windows_text() { printf '\xef\xbb\xbf' >"$2"; sed 's/$/\r/' "$1" >>"$2"; }
to_windows_text packaging/windows/README.txt "$stage/README.txt"
to_windows_text packaging/windows/NOTICES.txt "$stage/NOTICES.txt"
to_windows_text LICENSE "$stage/LICENSE.txt"
(cd "$build/dist" && zip -q -r -X -9 sorvane-win64.zip sorvane-win64)
ls -l "$build/dist/sorvane-win64.zip"

# The installer holds the same files. The uninstaller deletes them one by one
# (never the folder with whatever else is in it), so the list is made here.
version=$(sed -n 's/^project(Sorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
setup="$build/dist/sorvane-$version-win64-setup.exe"
files="$build/dist/installer-files.nsh"
{
  echo '!macro InstallFiles'
  (cd "$stage" && find . -type d | sort) | while IFS= read -r dir; do
    dir=${dir#.}; dir=${dir#/}
    echo "  SetOutPath \"\$INSTDIR${dir:+\\${dir//\//\\}}\""
    (cd "$stage/$dir" && find . -maxdepth 1 -type f | sort) | while IFS= read -r f; do
      echo "  File \"$stage/${dir:+$dir/}${f#./}\""
    done
  done
  echo '!macroend'
  echo '!macro RemoveFiles'
  (cd "$stage" && find . -type f | sort) | while IFS= read -r f; do
    f=${f#./}; echo "  Delete \"\$INSTDIR\\${f//\//\\}\""
  done
  (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while IFS= read -r dir; do
    dir=${dir#./}; echo "  RMDir \"\$INSTDIR\\${dir//\//\\}\""
  done
  echo '!macroend'
} >"$files"
rm -f "$setup"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DFILES="$files" \
  -DICON="$build/frontend/win32/sorvane.ico" -DOUTFILE="$setup" packaging/windows/sorvane.nsi
ls -l "$setup"
