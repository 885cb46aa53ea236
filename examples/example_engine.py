"""An example engine package: the Python module that the host names in the
parameter "__engine_package_path" and that the engine runs in its embedded
interpreter. The engine calls run(cx) with the engine context:

- cx.params: the JSON parameters the host sent (a dict);
- cx.input_islands: every input island (a tgrx_core.IslandSet);
- one attribute per island group the host named, holding that group's islands.

The package drives the work through the module tgrx_core (tgrx_core.packer is
the running operation) and returns a tgrx_core.RetCode, which becomes the
engine's exit code. This one analyses the island outlines, sends the islands
back to the host and reports the groups it was given as JSON.
"""

import json

import tgrx_core
from tgrx_core import LogType, RetCode


def run(cx):
    packer = tgrx_core.packer
    groups = sorted(name for name in vars(cx) if name not in ("params", "input_islands"))
    packer.send_log(LogType.STATUS, "Example engine package: %d group(s)" % len(groups))
    try:
        # Logs its progress to the host.
        packer.parse_island_topology(cx.input_islands)
    except tgrx_core.InvalidTopologyExtendedError as error:
        packer.send_log(LogType.ERROR, "Invalid island outlines")
        packer.send_out_islands(error.cause.invalid_islands, send_flags=True)
        return RetCode.INVALID_ISLANDS
    packer.send_out_islands(cx.input_islands, send_transform=True, send_flags=True)
    packer.send_json(json.dumps({"groups": groups, "params": sorted(cx.params)}))
    return RetCode.SUCCESS
