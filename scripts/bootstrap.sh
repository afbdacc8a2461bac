#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang pkg-config
  libx264-dev libavcodec-dev libavutil-dev libswscale-dev libsoxr-dev libmp3lame-dev
  # mctool record reads H.264, MP4, WAV, MP3 and Y4M files through libavformat
  libavformat-dev
  # make package: CPack's Debian generator and the dependency scan (dpkg-shlibdeps)
  dpkg-dev file
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev ffmpeg python3
  # players that judge the files besides ffmpeg: GStreamer (qtdemux, libav decoders) and Chromium
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav chromium
  # real speech for the audio tests and the demo
  espeak-ng sox
  # sanitizer runtime for clang builds and the reader fuzzer
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
