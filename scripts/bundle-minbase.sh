#!/usr/bin/env bash
# Runs the installed bundle on a machine that has only Debian's base system:
# a bookworm root made by `debootstrap --variant=minbase` (no FFmpeg, cairo,
# GLib, GTK or any other library of ours), entered with chroot. The bundle is
# installed, moved inside that root, and started there: its launcher, the
# demo's probe and a two-second demo, and every library the demo had mapped
# when it ended is listed, with those from outside the bundle marked.
#
#   scripts/bundle-minbase.sh [build folder]      (root; default: build)
#
# The root is made once in build-minbase/root (about 100 MB, from Debian's
# mirror) and kept for the next run; delete the folder to make it again.
# Needs root for debootstrap, chroot and mounting /proc in the root.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="$PWD/build-minbase"
root="$work/root"
mirror="${HM_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ "$(id -u)" -ne 0 ]; then
  echo "bundle-minbase.sh: needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi
for tool in debootstrap chroot; do
  command -v "$tool" > /dev/null || { echo "bundle-minbase.sh: $tool is missing" >&2; exit 1; }
done
for tool in hm_mapped_files hm_content_type; do
  [ -x "$build/bin/$tool" ] || {
    echo "bundle-minbase.sh: $build/bin/$tool is missing; build the default preset first" >&2
    exit 1
  }
done

if [ ! -e "$root/.hm-complete" ]; then
  rm -rf "$root"
  mkdir -p "$work"
  echo "== debootstrap --variant=minbase bookworm $root $mirror"
  debootstrap --variant=minbase bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 || {
    tail -20 "$work/debootstrap.log" >&2
    exit 1
  }
  touch "$root/.hm-complete"
fi

# /proc inside the root, for the launcher's own path and the demo's maps;
# unmounted whatever happens.
mounted=""
cleanup() { if [ -n "$mounted" ]; then umount "$root/proc" || true; fi; }
trap cleanup EXIT
mkdir -p "$root/proc"
mount -t proc proc "$root/proc"
mounted=1

echo "== the base system: $(chroot "$root" dpkg-query -W -f '.\n' | wc -l) packages"
for pkg in libavcodec59 libcairo2 libglib2.0-0 libgtk-4-1 libx264-164 shared-mime-info ffmpeg; do
  if chroot "$root" dpkg-query -W -f '${Status}' "$pkg" 2> /dev/null | grep -q 'install ok installed'; then
    echo "bundle-minbase.sh: the root has $pkg, so it is no base system" >&2
    exit 1
  fi
done

rm -rf "$root/hm"
mkdir -p "$root/hm"
echo "== cmake --install $build --component bundle --prefix $root/hm/installed"
cmake --install "$build" --component bundle --prefix "$root/hm/installed" > "$work/install.log"
cp "$build/bin/hm_mapped_files" "$build/bin/hm_content_type" "$root/hm/"
mv "$root/hm/installed" "$root/hm/moved"
app=/hm/moved/Hollowmere.app
contents="$root$app/Contents"

size() { du -sb "$1" | cut -f1; }
echo "== the bundle: $(size "$root$app") bytes (Frameworks $(size "$contents/Frameworks")," \
  "Plugins $(size "$contents/Plugins"), MacOS $(size "$contents/MacOS"))," \
  "$(find "$contents/Frameworks" -name '*.so*' -type f | wc -l) libraries carried"
status=0
run() {
  echo "== chroot: $*"
  chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root "$@" || { echo "(status $?)"; return 1; }
}
run "$app/Contents/MacOS/hollowmere-launcher" --probe || status=1
# The demo describes its movies with ffprobe, which a base system does not
# have, and counts those two steps as failed; the movies are judged here
# instead, with this machine's ffprobe.
run /hm/hm_mapped_files /hm/mapped.txt "$app/Contents/MacOS/hollowmere-launcher" \
  --out /hm/out --seconds 2 2>&1 | tee "$work/demo.txt" || true
# A base system has no fonts: the demo's texts need the bundle's.
if grep -q "no DejaVuSans.ttf found" "$work/demo.txt"; then status=1; fi
echo "== fonts the demo read: $(grep -E '\.(ttf|otf)$' "$root/hm/mapped.txt" | tr '\n' ' ')"
for movie in play.mp4 timelapse.mp4; do
  if command -v ffprobe > /dev/null; then
    probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries \
      stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$root/hm/out/$movie") || probe=""
  else
    probe="(no ffprobe here)"
  fi
  echo "== $movie made in the base system: ${probe:-unreadable}"
  [ -n "$probe" ] || status=1
done

# The base system has no MIME database: the platform library takes the
# bundle's, so the open panel's filters still know images and movies.
echo "== content types, without a MIME database of the system's:"
chroot "$root" /usr/bin/env -i LD_LIBRARY_PATH="$app/Contents/Plugins" /hm/hm_content_type \
  /hm/out/sample_photo.jpg /hm/out/play.mp4 /etc/os-release | tee "$work/content-types.txt"
grep -q "sample_photo.jpg: image" "$work/content-types.txt" || status=1
grep -q "play.mp4: movie" "$work/content-types.txt" || status=1

echo "== libraries the demo had mapped, from outside $app:"
libraries=$(grep -E '\.so(\.[0-9.]+)?$' "$root/hm/mapped.txt" | sort -u)
outside=0
while read -r lib; do
  case "$lib" in
    "$app"/*) ;;
    *) echo "  $lib"; outside=$((outside + 1)) ;;
  esac
done <<< "$libraries"
inside=$(grep -c "^$app/" <<< "$libraries" || true)
echo "  ($outside from outside, $inside from the bundle)"
exit "$status"
