#!/usr/bin/env bash
# Registers every module of an installation (a build tree's bin/ and modules/) the way the install
# does: the media framework and its Qt renderers, every filter and stand-in a transfer graph or
# the player uses, the "DivX" encoder stand-in (which registers only on request), and the metadata
# reader server. The registry is the one SUITE_REGISTRY_DIR names, else the user's.
#   tools/register-modules.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
dir=$(cd "${1:-build/release}" && pwd)
if [ ! -x "$dir/bin/regsvr" ]; then
  echo "register-modules: error: no regsvr in '$dir/bin': build the tree first" >&2
  exit 1
fi
status=0
register() {
  local options=()
  [ "$(basename "$1")" = divx_encoder.so ] && options=(-i:divx)
  "$dir/bin/regsvr" "${options[@]}" "$1" >/dev/null || status=1
}
# The media framework first: the filters register themselves through its filter mapper.
register "$dir/modules/dshow_runtime.so"
for module in "$dir"/modules/*.so; do
  [ "$module" = "$dir/modules/dshow_runtime.so" ] && continue
  # The iTunes stand-in belongs to the tests; an install talks to iTunes itself.
  [ "$(basename "$module")" = itunes_standin.so ] && continue
  # Engines and libraries have no registration entry point; only modules that register themselves.
  nm -D --defined-only "$module" 2>/dev/null | grep -qw DllRegisterServer || continue
  register "$module"
done
if [ -x "$dir/bin/Dravit" ]; then
  "$dir/bin/Dravit" -RegServer || status=1
fi
exit $status
