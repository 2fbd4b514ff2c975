#!/usr/bin/env bash
# Installs the Debian 12 packages the suite needs, only those not yet installed.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ make pkg-config ccache python3 locales
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev libtinyxml-dev libudev-dev qt6-qpa-plugins fonts-dejavu-core fonts-wqy-microhei
  qt6-multimedia-dev xvfb xauth imagemagick pulseaudio
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  mediainfo x264 bc mjpegtools libxvidcore-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-bad gstreamer1.0-libav
  dvdauthor lsdvd libdvdread-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth x11-utils imagemagick libx11-dev libxtst-dev libxcb1-dev
  libcdio-dev libcdio-paranoia-dev libcdio-utils sox
  libbluray-bin libbluray-dev libudfread-dev udftools
  libcurl4-openssl-dev libssl-dev openssl valgrind
  cdrdao genisoimage growisofs xorriso
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
