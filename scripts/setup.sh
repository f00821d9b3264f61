#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need, when they are missing. Safe to run again: it does nothing when every
# package is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libcairo2-dev libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev
  liblcms2-dev libwebp-dev libheif-dev libglib2.0-dev shared-mime-info libyuv-dev zlib1g-dev
  libfreetype-dev fonts-dejavu-core
  clang libclang-rt-14-dev
  # the bundle's install step: run paths relative to each library
  patchelf
  mono-mcs mono-runtime
  ffmpeg liblcms2-utils libjpeg-turbo-progs mkvtoolnix mediainfo
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-libav
  # the desktop backend (GTK 4) and its tests under a virtual X server
  libgtk-4-dev xvfb xauth xdotool x11-apps
  # scripts/bundle-minbase.sh: a base-system root to run the bundle in
  debootstrap debian-archive-keyring
  # the benchmarks' tools beside ours, and their measuring
  imagemagick libvips-tools time python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
