#!/usr/bin/env bash
# Starts quorvane-service in a sandbox root under the build folder.
set -euo pipefail
build=${1:-build}
echo "quorvane-service is not built yet in $build" >&2
exit 1
