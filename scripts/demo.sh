#!/usr/bin/env bash
# demo.sh: sets up, builds, and shows quicdial at work under a small host driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/quicdial/tests/tools/hostdrive" --demo --quicdial "$root/build/quicdial/quicdial"
