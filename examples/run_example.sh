#!/usr/bin/env bash
# Runs the engine as its host would for operation 0 (version, edition, features
# and devices): frames on standard output (-E), the feature report on standard
# error (-P), and "fin" on standard input to let it exit. Prints what the host
# receives in readable form.
#   examples/run_example.sh [build dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TGRX_BUILD_DIR:-$root/build}}
engine=$build/engine/engine
if [ ! -x "$engine" ]; then
  echo "No engine at $engine; build first (scripts/setup.sh build)." >&2
  exit 1
fi

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

echo "== $engine -o 0 -E -P"
status=0
printf fin | "$engine" -o 0 -E -P >"$out" 2>"$err" || status=$?
echo "-- standard error:"
cat "$err"
echo "-- frames on standard output:"
/usr/bin/python3 "$root/examples/show_frames.py" <"$out"
echo "-- exit code: $status"
exit "$status"
