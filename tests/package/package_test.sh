#!/usr/bin/env bash
# package_test.sh <cmake> <build folder> <version> <host sources> <pkg|cmake> [compiler flags]
#
# Installs the plain layout of the build into a scratch folder, builds the
# small C host (host/host.c) against it, with pkg-config or with
# find_package(Hollowmere), and runs it from there. The flags go to the
# host's compiler and linker (a sanitizer build's runtime).
set -euo pipefail
cmake=$1 build=$2 version=$3 sources=$4 way=$5 flags=${6:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

"$cmake" --install "$build" --component plain --prefix "$prefix" >/dev/null
# The bundle is another component: the plain install holds none of it.
test ! -e "$prefix/Hollowmere.app"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
case $way in
  pkg)
    got=$(pkg-config --modversion hollowmere)
    [ "$got" = "$version" ] || { echo "hollowmere.pc says version $got, not $version"; exit 1; }
    [ "$(pkg-config --modversion hollowmere-host)" = "$version" ]
    # The demo reports the same version.
    if [ -x "$build/bin/hollowmere-demo" ]; then
      got=$("$build/bin/hollowmere-demo" --version)
      [ "$got" = "hollowmere-demo $version" ] || { echo "hollowmere-demo --version says $got"; exit 1; }
    fi
    # The plug-in folder holds each library under the name a host opens by path.
    plugins=$(pkg-config --variable=plugindir hollowmere)
    for name in HollowmereCritters HollowmereTimelapse ReportCapture GesturePad; do
      test -e "$plugins/$name.so" || { echo "no $plugins/$name.so"; exit 1; }
    done
    # shellcheck disable=SC2046,SC2086
    "${CC:-cc}" -std=c11 -Wall -Wextra -Werror $flags -o "$scratch/host_check" "$sources/host.c" \
      $(pkg-config --cflags --libs hollowmere hollowmere-host)
    ;;
  cmake)
    "$cmake" -S "$sources" -B "$scratch/host-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="${CC:-cc}" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
    "$cmake" --build "$scratch/host-build" >/dev/null
    cp "$scratch/host-build/host_check" "$scratch/host_check"
    ;;
  *)
    echo "unknown way $way"; exit 2 ;;
esac

mkdir "$scratch/work"
# The host finds everything through the run paths of the installed tree.
env -u LD_LIBRARY_PATH "$scratch/host_check" "$version" "$scratch/work"
ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$scratch/work/timelapse.mp4" | grep -qx 2 || { echo "the timelapse has not two frames"; exit 1; }
ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$scratch/work/recording.mp4" | grep -qx 3 || { echo "the recording has not three frames"; exit 1; }
echo "package test ($way): built and ran against $prefix"
