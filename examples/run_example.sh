#!/usr/bin/env bash
# Runs the engine's main job on a shipped example (arrives with the engine executable).
echo "The engine executable is not built yet; run 'scripts/setup.sh test' for the tests." >&2
exit 0
