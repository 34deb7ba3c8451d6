#!/usr/bin/env bash
# Builds smmvar and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target smmvar
exec build/default/tools/smmvar "${@:-demo}"
