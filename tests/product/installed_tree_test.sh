#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds a consumer against it twice, through
# the CMake package and through pkg-config, and runs both.
#   installed_tree_test.sh BUILD_DIR CONSUMER_SOURCE_DIR H264_STREAM
set -euo pipefail
build=$1 source=$2 stream=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir=$(dirname "$(find "$prefix" -name 'libmediaconverter.so' | head -1)")
test -L "$libdir/libmediaconverter.so"
test -e "$libdir/libmediaconverter.so.1"
test -x "$prefix/bin/mctool"

# CMake: find_package(mediaconverter) gives mediaconverter::mediaconverter.
cmake -S "$source" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" "$stream" "$work/cmake.mp4" | grep -q '"type":"video"'

# pkg-config: flags of the installed tree.
export PKG_CONFIG_PATH=$libdir/pkgconfig
g++ -std=c++17 "$source/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs mediaconverter)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer" "$stream" "$work/pkgconfig.mp4" | grep -q '"type":"video"'

ffprobe -v error "$work/cmake.mp4"
ffprobe -v error "$work/pkgconfig.mp4"
# The installed mctool finds the library beside it.
env -u LD_LIBRARY_PATH "$prefix/bin/mctool" info "$work/cmake.mp4" | grep -q 'H264'
echo "installed tree: CMake and pkg-config consumers ran"
