#!/usr/bin/env bash
# Runs the engine as its host would and prints what the host receives, in
# readable form:
#   1. operation 0 (version, edition, features and devices), with the feature
#      report on standard error (-P);
#   2. operation 1 with packing (-p) on a small example mesh
#      (examples/make_example_input.py) with the example engine package
#      (examples/example_engine.py): the input islands come in the Islands
#      message, then what the package sends (its log lines, the packed islands
#      in an OutIslands message, a JSON report);
#   3. operation 1 on the same mesh with an island parameter whose values
#      disagree within an island: the engine reports it and stops.
# Frames go to standard output (-E); "fin" on standard input lets it exit.
#   examples/run_example.sh [build dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TGRX_BUILD_DIR:-$root/build}}
engine=$build/engine/engine
python=/usr/bin/python3
if [ ! -x "$engine" ]; then
  echo "No engine at $engine; build first (scripts/setup.sh build)." >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Operation exit codes (TGRX_RETCODE).
codes=(SUCCESS FATAL_ERROR NO_SPACE CANCELLED INVALID_ISLANDS NO_SIUTABLE_DEVICE NO_UVS INVALID_INPUT WARNING)

# run TITLE INPUT_FILE_OR_EMPTY ENGINE_ARGS...; sets $status.
run() {
  local title=$1 input=$2
  shift 2
  echo
  echo "== $title"
  echo "== $engine $*"
  status=0
  if [ -n "$input" ]; then
    { cat "$input"; printf fin; } | "$engine" "$@" >"$work/out" 2>"$work/err" || status=$?
  else
    printf fin | "$engine" "$@" >"$work/out" 2>"$work/err" || status=$?
  fi
  if [ -s "$work/err" ]; then
    echo "-- standard error:"
    cat "$work/err"
  fi
  echo "-- frames on standard output:"
  "$python" "$root/examples/show_frames.py" <"$work/out"
  echo "-- exit code: $status (${codes[$status]:-?})"
}

run "Operation 0: version, edition, features, devices" "" -o 0 -E -P
version_status=$status

package=$root/examples/example_engine.py
"$python" "$root/examples/make_example_input.py" --engine-package "$package" "$work/box.bin"
"$python" "$root/examples/make_example_input.py" --engine-package "$package" --inconsistent \
  "$work/box_inconsistent.bin"
run "Operation 1 on a box unwrapped into three pieces (groups \"sides\" and \"caps\")" "$work/box.bin" -o 1 -E -p
run "Operation 1 on the same box, its strip carrying two \"Texel group\" values" \
  "$work/box_inconsistent.bin" -o 1 -E -p
exit "$version_status"
