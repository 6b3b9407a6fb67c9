#!/usr/bin/env bash
# Installs everything that building, running and testing Sorvane needs on Debian 12.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev \
  googletest libgtest-dev \
  libseccomp-dev fusefat ntfs-3g dosfstools fuse3 exfat-fuse exfatprogs \
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-translations-l10n libgl-dev \
  fonts-wqy-microhei xvfb xauth x11-utils xdotool imagemagick \
  python3 python3-mido midicsv abcmidi \
  bash-completion desktop-file-utils appstream shared-mime-info \
  dpkg-dev debhelper fakeroot nsis \
  man-db groff-base locales libc-l10n \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 librsvg2-bin zip lintian \
  >/dev/null
# The Chinese locale, so that the tests can see the system's reasons in the
# user's language (and the window's texts under their own locale).
localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
