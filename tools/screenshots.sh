#!/bin/sh
# Screenshots of Sandrel for a person, on a virtual X server: the splash, the first start with the
# setup wizard, a running transfer, the converted files (one with a Chinese name), the format dialog
# and the error window of two failed files; the disc, slide-show, online-video, netbook and console
# pages in a frame filling the screen. The pictures go to
# <BUILD_DIR>/test-artefacts/sandrel (or $SANDREL_SHOTS).
#
# usage: tools/screenshots.sh [BUILD_DIR] [gtest options]   (default build/test; builds
# sandrel_screenshots); SANDREL_SCREEN=1366x768 sets the screen (default 1280x800).
# Needs xvfb (xvfb-run) and imagemagick (import).
set -eu
build=$(cd "${1:-build/test}" && pwd)
[ $# -gt 0 ] && shift
cmake --build "$build" --target sandrel_screenshots >/dev/null
export SANDREL_SHOTS="${SANDREL_SHOTS:-$build/test-artefacts/sandrel}"
# The leak checker cannot run beside it (its tracer fails there).
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec xvfb-run -a -s "-screen 0 ${SANDREL_SCREEN:-1280x800}x24" "$build/bin/sandrel_screenshots" "$@"
