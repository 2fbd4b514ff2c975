#!/bin/sh
# Screenshots of Sandrel for a person, on a virtual X server: the splash, the first start with the
# setup wizard, a running transfer, the converted files (one with a Chinese name), the format dialog
# and the error window of two failed files. The pictures go to
# <BUILD_DIR>/test-artefacts/sandrel (or $SANDREL_SHOTS).
#
# usage: tools/screenshots.sh [BUILD_DIR]   (default build/test; builds sandrel_screenshots)
# Needs xvfb (xvfb-run) and imagemagick (import).
set -eu
build=$(cd "${1:-build/test}" && pwd)
cmake --build "$build" --target sandrel_screenshots >/dev/null
export SANDREL_SHOTS="${SANDREL_SHOTS:-$build/test-artefacts/sandrel}"
# The leak checker cannot run beside it (its tracer fails there).
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec xvfb-run -a -s "-screen 0 1280x800x24" "$build/bin/sandrel_screenshots"
