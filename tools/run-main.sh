#!/usr/bin/env bash
# Runs Sandrel's main job from a release build tree.
set -euo pipefail
dir=${1:-build/release}
if [ -x "$dir/bin/Sandrel" ]; then
  exec "$dir/bin/Sandrel" "${@:2}"
fi
echo "Sandrel is not built yet: the transfer engine has not landed. Nothing to run."
exit 0
