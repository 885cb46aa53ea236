"""Packs the UVs of a Wavefront OBJ file with the tgrx engine.

An example host: it drives the engine as a 3D tool would.

    /usr/bin/python3 examples/pack_obj.py MESH.obj [-o OUT.obj] [--svg OUT.svg] [options]

It reads the file's positions, texture coordinates and faces, brings the UVs
to the target's size (one factor for the whole mesh, so that the faces' total
area is the target's: margin, precision and time mean the same whatever the
file's units), streams the faces that carry texture coordinates to the engine
(each corner's 3D vertex id is its position index, so islands split where the
UV layout is cut), runs operation 1 with the example engine package
(examples/example_engine.py) on the CPU, and writes the OBJ again with the
packed texture coordinates, every other line unchanged; it never writes over
the input unless told to, and writes through a link to its target. It also
draws the packed layout as SVG (the target boxes, a long row of tiles or
boxes far apart in rows, each island filled, islands that did not fit set
aside beside the target in red, and the summary) and prints one line:
islands, covered fraction of the target (of the tiles used), the whole time
and the engine's, and the engine's return code in words. Islands the engine
cannot pack, or that found no place, are named by their faces' lines in the
OBJ file and drawn in red in the picture; islands that found no place are
moved beside the target in the packed mesh too, and the host says why
where it can tell.

With --keep-scale the mesh is not brought to the target's size: the islands
keep their size (the engine's fixed scale); islands no tile holds at that
size are refused before packing. With --search-time the engine first finds
a layout without search, then searches that long for a better one (with the
strategy automatic, with every strategy); the layout written is never worse
than the first. Islands are mirrored only with --flip. With --keep-stacks
islands that overlap in the input pack together as they lie, each stack as
one.

On a terminal a status line shows the progress as the engine reports it
(phase, the pass and the share of its islands placed or the search's time
left, islands placed and best filled fraction so far, elapsed time); -v
prints the engine's log lines as they come and the time of each of the
host's own steps. The first Ctrl-C cancels the engine and writes the best
layout it has found so far (once the engine has ended, it still lets the
packed mesh be written); a second one ends at once, but never in the middle
of a file.

Exit status: the engine's return code (0 SUCCESS, 2 NO_SPACE, also for
islands no tile holds, 5 NO_SIUTABLE_DEVICE, ...); 64 for a bad option, 65
for a malformed OBJ file (or one that is no text), 66 for a file that cannot
be read or written (or an output that is no regular file), 69 when the engine cannot be started,
70 when its output cannot be understood, 74 when the standard output is
closed before the summary is printed (the files are written), 130 when
cancelled with Ctrl-C.
"""

from __future__ import annotations

import argparse
import colorsys
import contextlib
import copy
import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

# When the host started (time.monotonic()): when this module was loaded,
# unless the launcher gives its own first moment to main.
STARTED = time.monotonic()
HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

try:
    import numpy as np
    import pyclipper
except ImportError as missing:  # pragma: no cover - the packages come with scripts/setup.sh
    sys.exit(f"{os.path.basename(sys.argv[0])}: needs Debian's python3-numpy and python3-pyclipper "
             f"(scripts/setup.sh installs them): {missing}")

from obj_uv import ObjError, ObjMesh, not_text, read_obj, write_obj  # noqa: E402
from tgrx_protocol import (  # noqa: E402
    BENCHMARK, ERROR, ISLANDS, JSON, LOG, OUT_ISLANDS, PHASE, STATUS, VERSION, WARNING, EngineInput, Face,
    code_name, decode_frames, decode_payload, read_frame, start_engine,
)

SUCCESS, NO_SPACE, CANCELLED = 0, 2, 3
EX_USAGE, EX_DATAERR, EX_NOINPUT, EX_UNAVAILABLE, EX_SOFTWARE, EX_IOERR = 64, 65, 66, 69, 70, 74
EX_INTERRUPTED = 130
# Island flags the example engine package sets on what it sends back:
# not packed, and (on islands the host never selects) cannot be packed.
OUTSIDE_TARGET_BOX = 2
SELECTED = 8
STRATEGIES = ["automatic", "side_to_side_vert", "side_to_side_hori", "square"]
DEVICE_STATES = {0: "not supported", 1: "supported", 3: "supported, grouped placement"}
# The engine's ranges of the values the options set.
MARGIN = (0.0, 0.2)
PRECISION = (10, 10000)
PIXEL_MARGIN = (0, 256)
TEXTURE_SIZE = (16, 32768)
ROTATION_STEP = (0, 180)
SEARCH_TIME = 3600
THREADS = 4096
MIN_BOX = 0.05
# Box and tile corners, and tile steps, at most this far from 0: the engine
# sends the packed texture coordinates in single precision, which keeps
# them to 1/16384 of a unit out to here.
MAX_COORDINATE = 1000
# The most raster rows the host lets the engine build for one face: an
# island's raster has as many rows as its longer side takes at the
# precision (rows per UV unit), and costs memory and time with them.
MAX_FACE_ROWS = 2**23
# Single precision, which the engine takes, rounds a corner by up to 2**-24
# of its distance from 0. A face loses its shape where that moves its
# corners by more than this share of its own size, and by more than the
# layout can tell apart anyway: this share of the target's side, or what
# the rounding of the target's own coordinates comes to.
MAX_DISTORTION = 0.01
TARGET_RESOLUTION = 2**-15
DEFAULT_MARGIN = 0.003
DEFAULT_TEXTURE_SIZE = 1024
# Covered area: vertices are rounded to a grid of this many steps across the
# layout's extent before faces are united.
UNION_GRID = 2**30


class HostError(Exception):
    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status
        # Lines the host would have printed, and (what, path) of the files
        # written before the failure.
        self.said = []
        self.written = []


# ---------------------------------------------------------------- options


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(EX_USAGE, f"{self.prog}: error: {message}\n")


def device_setting(text: str) -> dict:
    device, sep, state = text.partition("=")
    if not sep or not device or state not in ("on", "off"):
        raise argparse.ArgumentTypeError(f"'{text}' is not ID=on or ID=off")
    return {"id": device, "enabled": state == "on"}


def parse_args(argv: list) -> argparse.Namespace:
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("mesh", nargs="?", help="the OBJ file to pack")
    parser.add_argument("-o", "--output", help="packed OBJ file (default: MESH_packed.obj beside the input)")
    picture = parser.add_mutually_exclusive_group()
    picture.add_argument("--svg", help="picture of the packed layout (default: the output with .svg)")
    picture.add_argument("--no-svg", action="store_true", help="draw no picture")
    parser.add_argument(
        "--engine",
        help="the engine executable (default: $TGRX_ENGINE, else build/engine/engine of this checkout, which "
        "scripts/setup.sh build makes)",
    )
    target = parser.add_mutually_exclusive_group()
    target.add_argument(
        "--box",
        nargs=4,
        type=float,
        action="append",
        metavar=("U0", "V0", "U1", "V1"),
        help=f"a target box from its lower left to its upper right corner, each side at least {MIN_BOX:g}, "
        f"each corner within -{MAX_COORDINATE} to {MAX_COORDINATE}; repeat for several, which should not "
        "overlap (default: the unit square)",
    )
    target.add_argument(
        "--tiles",
        nargs=6,
        type=float,
        metavar=("U0", "V0", "U1", "V1", "STEP_X", "STEP_Y"),
        help="an endless row of tiles: the first tile and the integer step from one tile to the next, in "
        f"tiles (-{MAX_COORDINATE} to {MAX_COORDINATE}). The mesh is brought to one tile's size, and the engine "
        "then scales the islands up, all alike, as far as they still fit: until the largest island fills a "
        "tile, however many tiles that takes (many, and slowly, when the islands differ much in size). "
        "With --keep-scale the islands keep their size instead and take as many tiles as they need",
    )
    parser.add_argument(
        "--keep-scale",
        action="store_true",
        help="islands keep their size in the file's UV units (the engine's fixed scale): the mesh is neither "
        "brought to the target's size nor scaled to fill it, and --margin and --precision are in the file's UV "
        "units; with --tiles the islands take as many tiles as they need (for UDIM tiles of unit size); in "
        "boxes, islands that do not fit are set aside beside them (NO_SPACE)",
    )
    parser.add_argument(
        "--margin",
        type=float,
        help=f"space between islands ({MARGIN[0]:g} to {MARGIN[1]:g}; default {DEFAULT_MARGIN:g}) in UV units, "
        "with the mesh first brought to the target's size (one factor for the whole mesh, so that the faces' "
        "total area is the target's; islands keep their relative sizes), whatever the units of its UVs. In one "
        "box, with the strategy square (which automatic is there), the "
        "engine then scales the packed islands to fill the box, gaps and all: the final gap is the margin "
        "times the final island scale, which is the square root of the covered fraction of the box (as the "
        "faces' area was made the box's): typically 0.75 to 0.95; with several boxes or tiles, and with the "
        "strategies side_to_side_vert and side_to_side_hori (which --search-time may keep with automatic), "
        "it searches the island scale instead and keeps the margin itself as the final gap. -v prints the gap "
        "that holds in the layout written. --pixel-margin gives a gap fixed in texture pixels",
    )
    parser.add_argument(
        "--precision",
        type=int,
        help=f"raster rows per UV unit of the target, the mesh brought to its size as for --margin "
        f"({PRECISION[0]} to {PRECISION[1]}; default 500)",
    )
    parser.add_argument(
        "--pixel-margin",
        type=int,
        help=f"gap between islands in texture pixels of the final layout ({PIXEL_MARGIN[0]} to {PIXEL_MARGIN[1]}; "
        "default 0: --margin, which it replaces)",
    )
    parser.add_argument(
        "--texture-size",
        type=int,
        help=f"texture size the pixel margin refers to ({TEXTURE_SIZE[0]} to {TEXTURE_SIZE[1]}; "
        f"default {DEFAULT_TEXTURE_SIZE}; "
        "used with --pixel-margin only)",
    )
    parser.add_argument(
        "--rotation-step",
        type=int,
        help=f"rotation step in degrees ({ROTATION_STEP[0]} to {ROTATION_STEP[1]}; default 90; 0: no rotation), "
        "counted from each island's principal axis (islands are first turned to it), or with "
        "--no-pre-rotation from the island's orientation in the input",
    )
    parser.add_argument(
        "--no-pre-rotation",
        action="store_true",
        help="do not first turn islands to their principal axis: islands turn by multiples of the step from "
        "their angle in the input, so with --rotation-step 90 axis-aligned islands stay axis-aligned "
        "(for tiling textures and trim sheets)",
    )
    parser.add_argument(
        "--keep-stacks",
        action="store_true",
        help="keep islands that overlap in the input (touching counts) together as one stack, as they lie on one "
        "another, moved and turned (with --flip, mirrored) as a whole: for meshes that stack islands on purpose so "
        "that they share texture (mirrored halves, repeated parts), which otherwise are packed apart and take that "
        "much more of the texture. Leave it off for a mesh whose islands overlap by chance (a fresh unwrap, islands laid on "
        "one another), which it would pack as one lump",
    )
    mirroring = parser.add_mutually_exclusive_group()
    mirroring.add_argument(
        "--flip",
        action="store_true",
        help="let the engine mirror islands where that fills the box better; off by default, since a mirrored "
        "island shows its texture mirrored, which breaks normal maps and text",
    )
    mirroring.add_argument("--no-flipping", action="store_true", help="never mirror islands (the default)")
    parser.add_argument(
        "--strategy",
        choices=STRATEGIES,
        help="how islands fill the box: square grows the layout from the lower left corner in the box's shape "
        "and then scales it to fill the box, gaps and all (the final gap is the margin times the island scale); "
        "side_to_side_vert fills rows across the whole width of the box, from the bottom up, and searches the "
        "island scale that fills it, keeping the margin itself as the final gap; side_to_side_hori does the same "
        "in columns from the left; automatic (the default) is square in one box and side_to_side_vert where the "
        "island scale is searched (several boxes, tiles, --keep-scale, --pixel-margin). With --search-time, "
        "automatic tries each of them and keeps the best, whose gap is then the one the layout has (see --margin; "
        "-v prints it)",
    )
    parser.add_argument(
        "--search-time",
        type=float,
        metavar="SECONDS",
        help=f"after the first layout (the one found without search), search this long for a better one "
        f"(more than 0, at most {SEARCH_TIME}; fractions allowed; default: no search): with --strategy "
        "automatic, first one layout with each other strategy, then the heuristic search (islands placed in "
        "random orders); the time counts from "
        "the first layout, which takes its own time, shown apart in the summary; the layout written is the "
        "first one unless the search found one that places more island area",
    )
    parser.add_argument("--threads", type=int, help=f"threads the engine packs with (0 to {THREADS}; default 0: all)")
    parser.add_argument(
        "--device",
        type=device_setting,
        action="append",
        default=[],
        metavar="ID=on|off",
        help="switch a packing device on or off (the CPU is 'cpu'; --list-devices names them; the Vulkan GPUs "
        "the engine supports are used only when switched on)",
    )
    parser.add_argument(
        "--list-devices", action="store_true", help="list the engine's packing devices, Vulkan GPUs too, and exit"
    )
    parser.add_argument(
        "--overwrite-input",
        action="store_true",
        help="let -o (or --svg) name the input mesh itself, which is then replaced; without it the host refuses",
    )
    parser.add_argument(
        "-v", "--verbose", action="store_true", help="print the engine's log lines as they come and the host's step times"
    )
    args = parser.parse_args(argv)
    if args.mesh is None and not args.list_devices:
        parser.error("the OBJ file to pack is missing")

    def within(name, value, low, high, unit=""):
        if value is not None and not (math.isfinite(value) and low <= value <= high):
            parser.error(f"{name} must be from {low:g} to {high:g}{unit} (got {value:g})")

    within("--margin", args.margin, *MARGIN)
    within("--precision", args.precision, *PRECISION)
    within("--pixel-margin", args.pixel_margin, *PIXEL_MARGIN)
    within("--texture-size", args.texture_size, *TEXTURE_SIZE)
    within("--rotation-step", args.rotation_step, *ROTATION_STEP, " degrees")
    within("--threads", args.threads, 0, THREADS)
    # The engine takes 0 as a search without end, which a user who did not
    # ask for one never wants.
    if args.search_time is not None and not (math.isfinite(args.search_time) and 0 < args.search_time <= SEARCH_TIME):
        parser.error(f"--search-time must be more than 0 and at most {SEARCH_TIME} seconds (got {args.search_time:g})")
    for box in args.box or []:
        check_box(parser, "--box", box)
    if args.tiles is not None:
        check_box(parser, "--tiles", args.tiles[:4])
        steps = args.tiles[4:]
        if not all(math.isfinite(s) and float(s).is_integer() for s in steps):
            parser.error("--tiles: the steps must be integers")
        if steps == [0.0, 0.0]:
            parser.error("--tiles: the steps must not both be 0")
        if any(abs(s) > MAX_COORDINATE for s in steps):
            parser.error(f"--tiles: each step must be from -{MAX_COORDINATE} to {MAX_COORDINATE} tiles "
                         f"(got {steps[0]:g} {steps[1]:g})")
    if args.output and args.svg and Path(args.output).resolve() == Path(args.svg).resolve():
        parser.error("--svg must name another file than the packed OBJ")
    return args


def check_box(parser, option: str, box) -> None:
    u0, v0, u1, v1 = box
    if not all(math.isfinite(x) for x in box):
        parser.error(f"{option}: the corners must be finite numbers")
    if u1 < u0 or v1 < v0:
        parser.error(
            f"{option} {u0:g} {v0:g} {u1:g} {v1:g}: the corners are reversed; give the lower left corner "
            "(U0 V0) first, then the upper right one (U1 V1)"
        )
    if u1 - u0 < MIN_BOX or v1 - v0 < MIN_BOX:
        parser.error(f"{option} {u0:g} {v0:g} {u1:g} {v1:g}: each side must be at least {MIN_BOX:g}")
    if any(abs(x) > MAX_COORDINATE for x in box):
        parser.error(f"{option} {u0:g} {v0:g} {u1:g} {v1:g}: each corner must be within -{MAX_COORDINATE} "
                     f"to {MAX_COORDINATE}")


def option_warnings(args: argparse.Namespace) -> list:
    """Options that are taken, but rarely as meant."""
    warnings = []
    if args.pixel_margin and args.margin is not None:
        warnings.append(f"--margin {args.margin:g} is ignored: --pixel-margin {args.pixel_margin} sets the gap")
    if args.texture_size is not None and not args.pixel_margin:
        warnings.append(f"--texture-size {args.texture_size} is ignored: it sizes the pixels of --pixel-margin, "
                        "which is not given")
    boxes, inside = packed_boxes(args.box or [])
    for box in inside:
        warnings.append(f"--box {' '.join(f'{x:g}' for x in box)} lies inside the boxes before it and is left out "
                        "(it adds no room)")
    for i, first in enumerate(boxes):
        for second in boxes[i + 1 :]:
            # Boxes that only touch share no area.
            if first[0] < second[2] and second[0] < first[2] and first[1] < second[3] and second[1] < first[3]:
                warnings.append(f"--box {' '.join(f'{x:g}' for x in first)} and --box "
                                f"{' '.join(f'{x:g}' for x in second)} overlap (rarely meant: the overlap belongs to both)")
    return warnings


def packed_boxes(boxes: list) -> tuple:
    """(the boxes the engine packs into, those it leaves out): like the
    engine, a box that lies wholly inside the boxes before it adds no room
    and is left out. The host sizes the mesh and describes the margin by
    the boxes kept (a box twice is one box, packed and scaled as one)."""
    kept, inside = [], []
    for box in boxes:
        (inside if kept and covered(box, kept) else kept).append(box)
    return kept, inside


def covered(box, others: list) -> bool:
    """Whether the boxes others cover all of box: every cell of the grid
    their sides cut box into has its middle inside one of them."""
    xs = sorted({box[0], box[2], *(x for b in others for x in (b[0], b[2]) if box[0] < x < box[2])})
    ys = sorted({box[1], box[3], *(y for b in others for y in (b[1], b[3]) if box[1] < y < box[3])})
    return all(
        any(b[0] <= (x0 + x1) / 2 <= b[2] and b[1] <= (y0 + y1) / 2 <= b[3] for b in others)
        for x0, x1 in zip(xs, xs[1:])
        for y0, y1 in zip(ys, ys[1:])
    )


def package_params(args: argparse.Namespace) -> dict:
    """The JSON parameters of the example engine package; absent options stay
    absent, so the package's defaults apply."""
    params = {}
    for key, value in (
        ("margin", args.margin),
        ("precision", args.precision),
        ("pixel_margin", args.pixel_margin),
        ("texture_size", args.texture_size),
        ("rotation_step", args.rotation_step),
        ("pack_strategy", args.strategy),
        ("heuristic_search_time", args.search_time),
    ):
        if value is not None:
            params[key] = value
    params["flipping"] = args.flip
    if args.keep_stacks:
        params["keep_stacks"] = True
    if args.no_pre_rotation:
        params["pre_rotation"] = False
    if args.keep_scale:
        params["scale_mode"] = "fixed_scale"
    if args.box:
        params["boxes"] = [list(box) for box in packed_boxes(args.box)[0]]
    if args.tiles:
        params["tiles"] = {"box": list(args.tiles[:4]), "step": [int(args.tiles[4]), int(args.tiles[5])]}
    return params


# ---------------------------------------------------------------- the terminal


class Display:
    """The status line (only on a terminal) and the lines printed between
    its redraws."""

    def __init__(self, verbose: bool):
        self.verbose = verbose
        self.live = sys.stdout.isatty()
        self.lock = threading.RLock()
        self.text = ""
        self.best = ()
        self.until = None
        self.shown = False
        self.started = time.monotonic()
        self.stopped = threading.Event()
        if self.live:
            threading.Thread(target=self._tick, daemon=True).start()

    def _tick(self):
        while not self.stopped.wait(0.25):
            self.redraw()

    def status(self, text: str, best: tuple = (), until: float = None):
        """The status line: what happens (text), and the best layout so far
        as (long, short) forms, which it keeps when the terminal is narrow;
        until: when what happens ends (time.monotonic), for the time left."""
        with self.lock:
            self.text = text
            self.best = best
            self.until = until
            self.redraw()

    def redraw(self):
        if not self.live:
            return
        with self.lock:
            if self.stopped.is_set() or not self.text:
                return
            now = time.monotonic()
            text = self.text if self.until is None else f"{self.text}, {max(self.until - now, 0.0):.0f} s left"
            line = fit_status(text, self.best, f"{now - self.started:.1f} s",
                              shutil.get_terminal_size((80, 24)).columns - 1)
            sys.stdout.write("\r\033[K" + line)
            sys.stdout.flush()
            self.shown = True

    def clear(self):
        with self.lock:
            if self.shown:
                sys.stdout.write("\r\033[K")
                sys.stdout.flush()
                self.shown = False

    def message(self, text: str, stream=None):
        """A line of its own, above the status line."""
        with self.lock:
            self.clear()
            stream = stream or sys.stderr
            stream.write(text + "\n")
            stream.flush()
            self.redraw()

    def step(self, name: str, seconds: float):
        if self.verbose:
            self.message(f"host: {name} took {seconds:.2f} s")

    def close(self):
        with self.lock:
            self.stopped.set()
            self.clear()


def fit_status(text: str, best: tuple, elapsed: str, width: int) -> str:
    """The status line in at most width characters: the best layout so far
    (its long form, else its short one) and the time stay whole as long as
    they fit; the text gives way first."""
    tails = [f" · {b} · {elapsed}" for b in best] or [f" · {elapsed}"]
    for tail in tails:
        if len(text) + len(tail) <= width:
            return text + tail
    if len(tails[-1]) + 8 <= width:
        return text[: width - len(tails[-1]) - 1] + "…" + tails[-1]
    return tails[-1][3:][:width]


def in_the_background(action, *args, **kwargs):
    """action(*args, **kwargs), run on a thread of its own while this, the
    main thread, waits for it. Python runs a signal handler only on the
    main thread and only between its own steps, so a Ctrl-C that comes
    during a long call into a library (a union, a sort of millions) would
    otherwise wait for the call's end; here the handler runs at once, and
    what it raises ends the wait. The action is then left to run until the
    host exits: it may write a file only where a Ctrl-C waits for it
    (AfterTheEngine.whole), never ending the wait."""
    outcome = []

    def work():
        try:
            outcome.append((True, action(*args, **kwargs)))
        except BaseException as error:  # handed to the main thread
            outcome.append((False, error))

    worker = threading.Thread(target=work, name="host step", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(0.1)
    done, value = outcome[0]
    if not done:
        raise value
    return value


class Steps:
    """Times the host's own steps for -v and the benchmark; each runs in
    the background (in_the_background), so that a Ctrl-C is heard at once."""

    def __init__(self, display: Display):
        self.display = display
        self.times = {}

    def run(self, name: str, action, *args, **kwargs):
        started = time.perf_counter()
        result = in_the_background(action, *args, **kwargs)
        seconds = time.perf_counter() - started
        self.times[name] = self.times.get(name, 0.0) + seconds
        self.display.step(name, seconds)
        return result


# ---------------------------------------------------------------- engine


def target_shapes(params: dict) -> list:
    """The target's boxes; of tiles the first, which the others repeat."""
    return [params["tiles"]["box"]] if "tiles" in params else params.get("boxes", [[0.0, 0.0, 1.0, 1.0]])


def target_area(params: dict) -> float:
    """The area the mesh is brought to: the boxes', or one tile's."""
    return boxes_area(target_shapes(params))


class CommonScale:
    """The mesh brought to the target's size before it is streamed, so that
    a margin, a precision and the time mean the same whatever the units of
    its UVs: one factor for the whole mesh (islands keep their relative
    sizes), that makes the faces' total area the target's (with stacks
    kept, the area they cover, each pile once), or for a mesh
    whose faces have no area its bounds' longer side the target's side; and
    the lower left corner of its bounds moved to the target's first
    corner. Islands that keep their size (the fixed scale mode) are only
    moved."""

    def __init__(self, mesh: ObjMesh, params: dict):
        corners = mesh.corner_uvs()
        area = target_area(params)
        low, high = corners.min(axis=0), corners.max(axis=0)
        extent = float((high - low).max())
        if params.get("keep_stacks"):
            # Islands that overlap pack as one stack, which takes the room
            # of what they cover together: each pile once.
            total = islands_area(mesh, corners, [np.arange(mesh.face_count)])
        else:
            total = float(np.abs(face_areas(corners, mesh.face_start)).sum())
        self.fitted = params.get("scale_mode") != "fixed_scale"
        if not self.fitted:
            self.factor = 1.0
        elif total > 0 and math.isfinite(total):
            self.factor = math.sqrt(area / total)
        elif extent > 0:
            self.factor = math.sqrt(area) / extent
        else:
            self.factor = 1.0
        corner = params["tiles"]["box"][:2] if "tiles" in params else params.get("boxes", [[0.0, 0.0]])[0][:2]
        self.corner = np.array(corner, dtype=np.float64)
        self.uv = (mesh.uv - low) * self.factor + self.corner
        self.side = math.sqrt(area)


def engine_stream(mesh: ObjMesh, params: dict, uv: np.ndarray = None) -> bytes:
    """The input stream of the mesh's UV faces: face ids are their order
    among the UV faces, vertex ids the position indices, local and world
    positions the file's, one face group; the texture coordinates uv (one
    per vt line; default: the file's)."""
    def i32(value):
        return struct.pack("<i", value)

    def text(value: str):
        data = value.encode()
        return i32(len(data)) + data

    faces = mesh.face_count
    sizes = mesh.face_sizes()
    corners = mesh.positions[mesh.corner_position].astype("<f4")
    parts = [
        text(json.dumps(params)),
        i32(1 | 2 | 4),  # per-face values, local and world positions
        i32(faces),
        np.stack([np.arange(faces), sizes], axis=1).astype("<i4").tobytes(),
        i32(mesh.corner_count),
        (mesh.uv if uv is None else uv)[mesh.corner_uv].astype("<f4").tobytes(),
        mesh.corner_position.astype("<i4").tobytes(),
        corners.tobytes(),
        corners.tobytes(),
        np.zeros(faces, dtype="<i4").tobytes(),  # group 0, not selected
        i32(1) + text("mesh"),
        i32(0),  # string ids
        i32(0),  # integer island parameters
        i32(0),  # string island parameters
    ]
    return b"".join(parts)


def engine_input(mesh: ObjMesh, params: dict, uv: np.ndarray = None) -> EngineInput:
    """The same input as engine_stream, face by face, as the test host
    writes it (slower; for tests)."""
    uv = mesh.uv if uv is None else uv
    faces = []
    for index in range(mesh.face_count):
        corners = mesh.face_corners(index)
        uvs = [tuple(uv[t].tolist()) for _, t in corners]
        positions = [tuple(mesh.positions[p].tolist()) for p, _ in corners]
        faces.append(Face(index, uvs, [p for p, _ in corners], local=positions, world=positions))
    return EngineInput(params=json.dumps(params), faces=faces, face_values=[0] * len(faces), groups=["mesh"])


def default_engine() -> str:
    return os.environ.get("TGRX_ENGINE") or str(ROOT / "build" / "engine" / "engine")


def launch_engine(engine: str, switches: list) -> subprocess.Popen:
    # Its own process group: Ctrl-C on the terminal reaches the host alone,
    # which cancels the engine with SIGQUIT. -b: the engine ends when the
    # host does. SIGQUIT and SIGINT blocked across the start: a signal that
    # comes before the engine has blocked them itself waits for it.
    # A host told not to write bytecode (python3 -B) tells the engine too,
    # which loads the engine package beside the host.
    env = None
    if sys.flags.dont_write_bytecode and not os.environ.get("PYTHONDONTWRITEBYTECODE"):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    try:
        return start_engine(
            [engine, *switches, "-E", "-b", str(os.getpid())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            process_group=0,
            env=env,
        )
    except OSError as error:
        raise HostError(f"cannot start the engine {engine}: {error.strerror} (name it with --engine or "
                        "$TGRX_ENGINE; scripts/setup.sh build builds build/engine/engine)", EX_UNAVAILABLE)


def next_frame(stream):
    """(type, payload) of the engine's next frame, or None at the end."""
    try:
        return read_frame(stream)
    except ValueError as error:
        raise HostError(str(error), EX_SOFTWARE)


def engine_devices(engine: str, vulkan: bool = True) -> list:
    """The packing devices operation 0 reports: [{"id", "name", "state"}];
    with vulkan, the Vulkan GPUs too (the engine's -v)."""
    proc = launch_engine(engine, ["-o", "0"] + (["-v"] if vulkan else []))
    out, _ = proc.communicate(b"fin")
    try:
        versions = [frame.body for frame in decode_frames(out) if frame.type == VERSION]
        devices = versions[-1]["devices"] if versions else None
    except (AssertionError, ValueError, IndexError, struct.error):
        devices = None
    if proc.returncode != 0 or devices is None:
        raise HostError(f"the engine {engine} did not report its devices ({code_name(proc.returncode)})",
                        EX_SOFTWARE)
    return devices


class EngineRun:
    """Operation 1 with packing on: streams the input, reads the frames as
    they arrive, shows the progress, cancels on the first Ctrl-C and at the
    end of the search time."""

    def __init__(self, engine: str, stream: bytes, args, display: Display, box_area: float, vulkan: bool):
        self.display = display
        self.verbose = args.verbose
        self.search_time = args.search_time
        self.box_area = box_area
        self.switches = ["-o", "1", "-p"] + (["-t", str(args.threads)] if args.threads is not None else [])
        if vulkan:
            self.switches.append("-v")
        self.engine = engine
        self.stream = stream
        self.proc = None
        self.frames = 0
        self.out_islands = []  # payloads of OutIslands frames
        self.report = {}
        self.island_count = None
        self.islands = None  # payload of the Islands frame
        self.phase = "starting the engine"
        self.detail = ""
        self.placed = None
        self.filled = None
        self.interrupted = False
        self.finished = False  # the engine has ended and its output is read
        self.after = None  # Ctrl-C once the engine has ended (AfterTheEngine)
        self.timer = None
        self.passes = {}  # packer thread's device id -> (finished passes, % placed of the current one)
        self.first_layout_at = None
        self.started = None
        self.ended = None
        self.stderr_lines = []

    # -- progress

    def show(self):
        best = ()
        if self.placed is not None:
            filled = f", {100.0 * self.filled:.1f}% filled" if self.filled is not None else ""
            best = (f"best so far {plural(self.placed, 'island')} placed{filled}", f"{self.placed} placed{filled}")
        until = None
        if self.first_layout_at is not None and self.search_time is not None and not self.interrupted:
            until = self.first_layout_at + self.search_time
        self.display.status(self.phase + (f": {self.detail}" if self.detail else ""), best, until)

    def on_log(self, body: dict):
        kind, text = body["type"], body["text"]
        if self.verbose or kind in (WARNING, ERROR):
            self.display.message(f"engine: {text}")
        if kind == STATUS and not self.interrupted:
            if text.startswith("Topology analysis: "):
                self.detail = text.split(": ", 1)[1]
            else:
                self.phase = text[:1].lower() + text[1:]
                self.detail = ""
            self.show()

    def on_benchmark(self, body: dict):
        """A frame holds the packer threads whose progress changed: each
        one's finished passes and the share of the current pass's islands
        placed. A pass that just finished leaves its share in the frame
        until the next pass places an island: that share is not the next
        pass's."""
        for entry in body["entries"]:
            before = self.passes.get(entry["id"])
            placed = entry["progress"]
            if before is not None and entry["passes"] > before[0]:
                placed = 0
            self.passes[entry["id"]] = (entry["passes"], placed)
        # Once cancelled, the passes' progress no longer means anything;
        # nor, once the first layout is there, does the search's: each of
        # its passes packs anew, and the best layout and the time left say
        # more.
        if not self.passes or self.interrupted or self.first_layout_at is not None:
            return
        finished = sum(done for done, _ in self.passes.values())
        placed = sum(share for _, share in self.passes.values()) // len(self.passes)
        self.detail = f"pass {finished + 1}, {placed}% placed"
        self.show()

    def on_json(self, body: dict):
        try:
            data = json.loads(body["text"])
        except ValueError:
            raise HostError("the engine package's report is not JSON", EX_SOFTWARE)
        layout = data.get("layout") if isinstance(data, dict) else None
        if isinstance(layout, dict):
            self.placed = layout.get("placed")
            area = layout.get("area")
            self.filled = area / self.box_area if isinstance(area, (int, float)) and self.box_area > 0 else None
            if self.first_layout_at is None:
                self.first_layout_at = time.monotonic()
                self.phase = "searching for a better layout"
                self.detail = ""
                if self.search_time is not None and not self.interrupted:
                    # The engine counts whole seconds; the host ends a search
                    # of a fraction of one on time.
                    self.timer = threading.Timer(self.search_time, self.quit_engine)
                    self.timer.daemon = True
                    self.timer.start()
            self.show()
        elif isinstance(data, dict):
            self.report = data

    # -- signals

    def quit_engine(self):
        # Before the engine's process is known, the cancel is sent as soon as
        # it is (run()).
        if self.proc is None:
            return
        try:
            self.proc.send_signal(signal.SIGQUIT)
        except (ProcessLookupError, OSError):
            pass

    def on_interrupt(self, signum, frame):
        if self.interrupted:
            # The second Ctrl-C: end at once.
            if self.finished:
                raise KeyboardInterrupt
            if self.proc is not None and self.proc.poll() is None:
                self.proc.kill()
            self.display.close()
            sys.stderr.write("\ninterrupted\n")
            os._exit(EX_INTERRUPTED)
        self.interrupted = True
        self.quit_engine()
        self.phase = "cancelled: waiting for the engine's best layout (Ctrl-C again to quit at once)"
        self.detail = ""
        self.display.message("cancelling: waiting for the engine's best layout; Ctrl-C again ends at once")
        self.show()

    # -- the run

    def _write_input(self):
        try:
            self.proc.stdin.write(self.stream)
            # "fin" after the stream: the engine's closing handshake.
            self.proc.stdin.write(b"fin")
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.stderr_lines.append(line)
            if self.verbose:
                self.display.message(f"engine: {line}")

    def run(self) -> int:
        previous = signal.signal(signal.SIGINT, self.on_interrupt)
        try:
            self.started = time.monotonic()
            self.proc = launch_engine(self.engine, self.switches)
            if self.interrupted:
                # Ctrl-C came while the engine was being started. It was
                # started with SIGQUIT blocked, so the signal waits for it.
                self.quit_engine()
            self.show()
            threads = [threading.Thread(target=self._write_input, daemon=True),
                       threading.Thread(target=self._read_stderr, daemon=True)]
            for thread in threads:
                thread.start()
            try:
                while (frame := next_frame(self.proc.stdout)) is not None:
                    self.dispatch(*frame)
            except HostError:
                self.proc.kill()
                raise
            code = self.proc.wait()
            for thread in threads:
                thread.join(5)
            self.ended = time.monotonic()
            self.finished = True
            return code
        finally:
            if self.timer is not None:
                self.timer.cancel()
            if self.finished:
                # The engine has answered: its layout is the host's to keep.
                self.after = AfterTheEngine(self.display, self.interrupted)
            else:
                # Once cancelled, another Ctrl-C ends the host at once.
                signal.signal(signal.SIGINT, self.on_interrupt if self.interrupted else previous)

    def dispatch(self, kind: int, payload: bytes):
        self.frames += 1
        if kind == OUT_ISLANDS:
            self.out_islands.append(payload)
            return
        if kind == ISLANDS:
            # Only the count for now: the faces come back with the packed
            # islands, and are read from here only for islands that cannot
            # be packed.
            try:
                (groups,) = struct.unpack_from("<i", payload, 0)
                (self.island_count,) = struct.unpack_from("<i", payload, 4 + 4 * groups)
            except struct.error:
                raise HostError("the engine's output could not be read", EX_SOFTWARE)
            self.islands = payload
            if not self.interrupted:
                self.phase = f"{self.island_count} islands"
                self.show()
            return
        try:
            body = decode_payload(kind, payload)
        except (AssertionError, ValueError, IndexError, struct.error):
            raise HostError("the engine's output could not be read", EX_SOFTWARE)
        if kind == LOG:
            self.on_log(body)
        elif kind == BENCHMARK:
            self.on_benchmark(body)
        elif kind == JSON:
            self.on_json(body)
        elif kind == PHASE and body["phase"] == 2:
            self.phase = "writing"
            self.detail = ""
            self.show()


class AfterTheEngine:
    """Ctrl-C once the engine has ended, its layout the host's to keep: no
    file is cut short, and until the packed mesh is written the first
    Ctrl-C waits for it (one during the run has already asked for the best
    layout and its picture); then the host ends with 130 and says what it
    wrote, leaving out the rest. A further Ctrl-C ends it at once, but only
    once the file being written is whole. Once every file is written, a
    Ctrl-C lets the host say all it says and then end with 130, a second
    ends it at once; once all is said, a Ctrl-C is ignored (said)."""

    def __init__(self, display: Display, cancelled: bool):
        self.display = display
        self.cancelled = cancelled  # the run was cancelled with Ctrl-C
        self.count = 0  # Ctrl-Cs since the engine ended
        self.late = 0  # Ctrl-Cs since every file was written
        self.writing = False
        self.mesh_pending = True  # the packed mesh is yet to be written
        signal.signal(signal.SIGINT, self.on_interrupt)

    def ends_now(self) -> bool:
        """Whether the Ctrl-Cs that came end the host (once no file is
        being written)."""
        return self.count >= 2 or (self.count >= 1 and (self.cancelled or not self.mesh_pending))

    def on_interrupt(self, signum, frame):
        self.count += 1
        if self.writing:
            return
        if self.ends_now():
            raise KeyboardInterrupt
        self.display.message("cancelling: the packed mesh is written first; Ctrl-C again ends at once")

    @contextlib.contextmanager
    def whole(self, files: list, entry: tuple):
        """A file written whole, then entered in files (what, path): a
        Ctrl-C waits for its end."""
        self.writing = True
        try:
            yield
        finally:
            self.writing = False
        files.append(entry)
        if self.ends_now():
            raise KeyboardInterrupt

    def past_the_mesh(self):
        """The packed mesh is written, or there is none to write: a Ctrl-C
        that came, or comes, ends the host."""
        self.mesh_pending = False
        if self.count:
            raise KeyboardInterrupt

    def all_written(self):
        """Every file is written: what is left is saying so, which a first
        Ctrl-C no longer cuts short."""
        signal.signal(signal.SIGINT, self.on_late_interrupt)

    def on_late_interrupt(self, signum, frame):
        self.late += 1
        if self.late >= 2:
            # The files are whole: nothing is lost but the rest of the words.
            os._exit(EX_INTERRUPTED)

    def said(self) -> bool:
        """All is said: whether a Ctrl-C came meanwhile. From here on one is
        ignored, so that the host ends with the status it chose (with a
        handler of Python's, a Ctrl-C as the interpreter ends would kill it)."""
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return self.late > 0


# ---------------------------------------------------------------- results


def spans(starts: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """The indices starts[i] .. starts[i] + counts[i] - 1, for every i in turn."""
    counts = counts.astype(np.int64)
    total = int(counts.sum())
    if total == 0:
        return np.zeros(0, dtype=np.int64)
    offsets = np.repeat(starts.astype(np.int64) - np.cumsum(counts) + counts, counts)
    return offsets + np.arange(total, dtype=np.int64)


class Layout:
    """What the engine sent back: the new corner texture coordinates, the
    faces of every returned island, which islands were packed, and their
    scales. corner_uv is what the OBJ gets: the packed coordinates, the
    file's own elsewhere; drawn_uv is what the picture shows: the packed
    coordinates, and elsewhere the ones the engine was given."""

    def __init__(self, mesh: ObjMesh, streamed_uv: np.ndarray = None):
        self.corner_uv = mesh.corner_uvs()
        self.drawn_uv = (mesh.uv if streamed_uv is None else streamed_uv)[mesh.corner_uv]
        self.placed_faces = []  # arrays of face indices, one per packed island
        self.other_faces = []  # faces of islands that were not packed
        self.invalid_faces = []  # faces of islands that cannot be packed
        # The engine's ids of the islands of placed_faces and other_faces,
        # until stacks are grouped (group_stacks).
        self.placed_ids = []
        self.other_ids = []
        # The islands each entry of other_faces holds: more than one in a
        # stack (group_stacks).
        self.other_counts = []
        self.scales = []
        # The strategy that made the layout (layout_strategy), which decides
        # how the margin comes out (final_gap).
        self.strategy = None

    @property
    def changed(self) -> bool:
        """Whether any texture coordinate was packed."""
        return any(len(faces) for faces in self.placed_faces)


def read_layout(mesh: ObjMesh, payloads: list, streamed_uv: np.ndarray = None) -> Layout:
    """The packed texture coordinates of the OutIslands frames with vertices."""
    layout = Layout(mesh, streamed_uv)
    sizes = mesh.face_sizes()
    for payload in payloads:
        if len(payload) % 4:
            raise HostError("the engine's output could not be read", EX_SOFTWARE)
        ints = np.frombuffer(payload, dtype="<i4")
        floats = np.frombuffer(payload, dtype="<f4")
        words = memoryview(payload).cast("i")
        count, mask = words[0], words[1]
        if not mask & 8:
            continue
        if mask & 2 or count < 0:
            raise HostError("the engine sent island parameters the host did not ask for", EX_SOFTWARE)
        pos = 2 + count
        transforms = None
        if mask & 1:
            transforms = floats[pos : pos + 9 * count].reshape(count, 9)
            pos += 9 * count
        flags = np.zeros(count, dtype=np.int64)
        if mask & 4:
            flags = ints[pos : pos + count].astype(np.int64)
            pos += count
        face_at, face_n, uv_at, uv_n = [], [], [], []
        try:
            for _ in range(count):
                n = words[pos]
                face_at.append(pos + 1)
                face_n.append(n)
                pos += 1 + n
                n = words[pos]
                uv_at.append(pos + 1)
                uv_n.append(n)
                pos += 1 + 2 * n
        except IndexError:
            raise HostError("the engine's output could not be read", EX_SOFTWARE)
        if pos != len(words) or min(face_n + uv_n, default=0) < 0:
            raise HostError("the engine's output could not be read", EX_SOFTWARE)
        face_n = np.array(face_n, dtype=np.int64)
        faces = ints[spans(np.array(face_at), face_n)].astype(np.int64)
        if len(faces) and (faces.min() < 0 or faces.max() >= mesh.face_count):
            bad = faces[(faces < 0) | (faces >= mesh.face_count)][0]
            raise HostError(f"the engine sent back face {bad}, which is not a UV face", EX_SOFTWARE)
        island_of_face = np.repeat(np.arange(count), face_n)
        corners_wanted = np.bincount(island_of_face, weights=sizes[faces], minlength=count)
        if not np.array_equal(corners_wanted, np.array(uv_n, dtype=np.float64)):
            raise HostError("the engine sent back another number of corners than the faces have", EX_SOFTWARE)
        uvs = floats[spans(np.array(uv_at), 2 * np.array(uv_n, dtype=np.int64))].astype(np.float64).reshape(-1, 2)
        if not np.all(np.isfinite(uvs)):
            raise HostError("the engine sent back texture coordinates that are not finite", EX_SOFTWARE)
        packed = (flags & OUTSIDE_TARGET_BOX) == 0
        corners = spans(mesh.face_start[faces], sizes[faces])
        corner_packed = np.repeat(packed[island_of_face], sizes[faces])
        layout.corner_uv[corners[corner_packed]] = uvs[corner_packed]
        layout.drawn_uv[corners[corner_packed]] = uvs[corner_packed]
        bounds = np.concatenate(([0], np.cumsum(face_n)))
        for island, island_id in enumerate(words[2 : 2 + count].tolist()):
            island_faces = faces[bounds[island] : bounds[island + 1]]
            (layout.placed_faces if packed[island] else layout.other_faces).append(island_faces)
            (layout.placed_ids if packed[island] else layout.other_ids).append(island_id)
            if not packed[island]:
                layout.other_counts.append(1)
        if transforms is not None and packed.any():
            t = transforms[packed].astype(np.float64)
            layout.scales.extend(np.sqrt(np.abs(t[:, 0] * t[:, 4] - t[:, 1] * t[:, 3])).tolist())
    return layout


def group_stacks(layout: Layout, report: dict) -> None:
    """Each stack the engine kept together (the report's "stacks", lists of
    island ids) as one island of the layout: its islands' faces together,
    as they lie on one another. So the covered area counts a stack once,
    the picture draws it in one colour, and a stack that found no place is
    set aside whole."""
    stacks = report.get("stacks")
    if not stacks:
        return
    if not isinstance(stacks, list) or not all(
            isinstance(stack, list) and all(type(i) is int for i in stack) for stack in stacks):
        raise HostError("the engine package's report names its stacks in a form the host does not know", EX_SOFTWARE)
    stack_of = {island: number for number, stack in enumerate(stacks) for island in stack}
    for faces_name, ids_name in (("placed_faces", "placed_ids"), ("other_faces", "other_ids")):
        grouped = {}
        for faces, island in zip(getattr(layout, faces_name), getattr(layout, ids_name)):
            key = ("stack", stack_of[island]) if island in stack_of else ("island", island)
            grouped.setdefault(key, []).append(faces)
        setattr(layout, faces_name, [np.concatenate(members) for members in grouped.values()])
        setattr(layout, ids_name, [])
        if faces_name == "other_faces":
            layout.other_counts = [len(members) for members in grouped.values()]


def set_aside(mesh: ObjMesh, params: dict, layout: Layout, gap: float) -> None:
    """Moves the islands that found no place beside the target, where the
    artist sees at once what is left and none lies on the packed islands:
    in rows going up from the target's lower edge, in a block of about the
    target's proportions, to its right (beside a row of tiles, on the side
    the row does not take), each apart from the others and from the target
    by at least gap. Each keeps its shape (a
    stack as a whole) at the scale of the packed islands."""
    if not layout.other_faces:
        return
    scale = float(np.median(layout.scales)) if layout.scales else 1.0
    shapes = target_shapes(params)
    u0, v0 = min(b[0] for b in shapes), min(b[1] for b in shapes)
    u1, v1 = max(b[2] for b in shapes), max(b[3] for b in shapes)
    leftward = "tiles" in params and params["tiles"]["step"][0] > 0
    low, high = island_bounds(mesh, layout.drawn_uv, layout.other_faces)
    extent = (high - low) * scale
    # A block of about the target's proportions: rows as wide as a block of
    # that shape and of the islands' area with their gaps, widened while
    # the rows come out much taller than that.
    aspect = (u1 - u0) / (v1 - v0)
    need = float(((extent[:, 0] + gap) * (extent[:, 1] + gap)).sum())
    row_width = max(float(extent[:, 0].max()), math.sqrt(need * aspect))
    tallest_first = np.argsort(-extent[:, 1], kind="stable").tolist()
    for _ in range(ASIDE_WIDENINGS):
        placed, height = shelves(extent, tallest_first, row_width, gap)
        if height * aspect <= ASIDE_PROPORTION * row_width:
            break
        row_width *= math.sqrt(height * aspect / row_width)
    placed[:, 1] += v0
    placed[:, 0] = u1 + gap + placed[:, 0] if not leftward else u0 - gap - placed[:, 0] - extent[:, 0]
    counts = [len(faces) for faces in layout.other_faces]
    faces = np.concatenate(layout.other_faces)
    sizes = mesh.face_sizes()[faces]
    corners = spans(mesh.face_start[faces], sizes)
    island = np.repeat(np.arange(len(counts)), np.add.reduceat(sizes, np.concatenate(([0], np.cumsum(counts)[:-1]))))
    moved = (layout.drawn_uv[corners] - low[island]) * scale + placed[island]
    layout.drawn_uv[corners] = moved
    layout.corner_uv[corners] = moved


# Islands set aside: how often their rows are widened, and how much taller
# than the target's proportions the block may be.
ASIDE_WIDENINGS = 4
ASIDE_PROPORTION = 1.25


def shelves(extent: np.ndarray, order: list, row_width: float, gap: float) -> tuple:
    """Rectangles of the extents (n, 2) in rows from the origin up, at most
    row_width wide unless one is wider, in the order given, gap apart: (the
    lower left corner of each, the height of all)."""
    placed = np.empty_like(extent)
    x = y = row_height = 0.0
    for index in order:
        w, h = extent[index].tolist()
        if x > 0 and x + w > row_width:
            x, y, row_height = 0.0, y + row_height + gap, 0.0
        placed[index] = (x, y)
        x += w + gap
        row_height = max(row_height, h)
    return placed, y + row_height


def invalid_faces(mesh: ObjMesh, run: EngineRun) -> list:
    """The faces of each island that the engine package sent back selected,
    without vertices: the islands that cannot be packed. Their faces come
    from the Islands message."""
    ids = set()
    for payload in run.out_islands:
        words = np.frombuffer(payload, dtype="<i4") if len(payload) % 4 == 0 else np.zeros(0, dtype=np.int32)
        if len(words) < 2 or words[1] & 8 or not words[1] & 4 or words[1] & 3:
            continue
        count = int(words[0])
        if count < 0 or len(words) != 2 + 2 * count:
            raise HostError("the engine's output could not be read", EX_SOFTWARE)
        flags = words[2 + count :]
        ids.update(words[2 : 2 + count][(flags & SELECTED) != 0].tolist())
    if not ids:
        return []
    faces = {}
    try:
        words = np.frombuffer(run.islands, dtype="<i4")
        at = 1 + int(words[0])
        count = int(words[at])
        at += 1 + count
        for island in range(count):
            n = int(words[at])
            if island in ids:
                faces[island] = words[at + 1 : at + 1 + n].astype(np.int64)
            at += 1 + n
    except (TypeError, IndexError, ValueError):
        raise HostError("the engine's output could not be read", EX_SOFTWARE)
    found = [faces[i] for i in sorted(ids) if i in faces]
    if len(found) != len(ids) or any(len(f) and (f.min() < 0 or f.max() >= mesh.face_count) for f in found):
        raise HostError("the engine named islands that cannot be packed, but not their faces", EX_SOFTWARE)
    return found


def stacks_text(stacks: list, islands: int) -> list:
    """What --keep-stacks made of the mesh (the report's stacks, lists of
    island ids; islands: the mesh's count): how many stacks, the largest,
    and a warning when one stack holds most of the islands, which then pack
    as one lump, as they lie in the input."""
    if not stacks:
        return ["stacks: none (no islands overlap in the input): every island packed alone"]
    stacked = sum(len(stack) for stack in stacks)
    largest = max(len(stack) for stack in stacks)
    alone = islands - stacked if islands is not None else 0
    text = [f"stacks: {plural(stacked, 'island')} in {plural(len(stacks), 'stack')}, the largest of {largest}"
            + (f"; {plural(alone, 'island')} alone" if alone > 0 else "")]
    if islands and largest >= 3 and 2 * largest > islands:
        text.append(f"warning: one stack holds {largest} of the {plural(islands, 'island')}, which overlap in the "
                    "input: --keep-stacks packs them as one lump, as they lie there; unless they are stacked on "
                    "purpose (mirrored halves, repeated parts), leave out --keep-stacks")
    return text


def line_ranges(lines: list, most: int = 6) -> str:
    """Sorted line numbers as ranges: 12-14, 40; at most `most` of them."""
    runs = []
    for line in lines:
        if runs and line == runs[-1][1] + 1:
            runs[-1][1] = line
        else:
            runs.append([line, line])
    text = [f"{a}" if a == b else f"{a}-{b}" for a, b in runs[:most]]
    return ", ".join(text) + (", ..." if len(runs) > most else "")


def faces_text(mesh: ObjMesh, source: Path, islands: list, most: int = 5, counts: list = None) -> str:
    """Where the islands are in the OBJ file: their faces' lines, for a few
    of them (counts: the islands each entry holds, more than one in a
    stack)."""
    lines = [sorted((mesh.face_line[faces] + 1).tolist()) for faces in islands[:most]]
    shown = [line_ranges(numbers) for numbers in lines]
    one_line = len(islands) == 1 and len(lines[0]) == 1
    more = ""
    if len(islands) > most:
        stacked = counts is not None and any(n > 1 for n in counts)
        more = f" (and {len(islands) - most} more{'' if stacked else ' islands'})"
    their = "its" if len(islands) == 1 and (counts is None or counts[0] == 1) else "their"
    return f"{their} faces are on {'line' if one_line else 'lines'} {' | '.join(shown)}{more} of {source}"


def islands_text(mesh: ObjMesh, source: Path, islands: list, what: str, counts: list = None) -> str:
    """Which islands are what they are said to be ("not packed", "cannot
    be packed"), and how many there are; counts: the islands each entry of
    islands holds (a stack kept with --keep-stacks holds several), one each
    by default."""
    counts = [1] * len(islands) if counts is None else counts
    return (f"{plural(sum(counts), 'island')} {what}{stacks_within(counts)} (drawn in red in the picture); "
            f"{faces_text(mesh, source, islands, counts=counts)}")


def stacks_within(counts: list) -> str:
    """", in 2 stacks and 3 alone": the stacks among units that each hold
    counts islands; "" when none holds more than one."""
    stacks = sum(1 for n in counts if n > 1)
    if not stacks:
        return ""
    alone = len(counts) - stacks
    return f", in {plural(stacks, 'stack')}" + (f" and {alone} alone" if alone else "")


# ---------------------------------------------------------------- covered area

# Faces whose interiors meet by less than this fraction of the layout's
# extent count as touching: shared edges round differently on either side.
TOUCH = 1e-9
# A grid cell holding more triangles than this is not searched pair by pair:
# its faces are united instead.
CROWDED = 48
# The union of faces that meet: faces a leaf of its tree unites, and the
# parts each union above the leaves takes.
UNION_LEAF = 32
UNION_FAN_IN = 4


def face_areas(xy: np.ndarray, face_start: np.ndarray) -> np.ndarray:
    """Signed (shoelace) area of each face; xy holds the corners face by face."""
    count = len(xy)
    if count == 0:
        return np.zeros(0)
    following = np.arange(1, count + 1)
    following[face_start[1:] - 1] = face_start[:-1]
    cross = xy[:, 0] * xy[following, 1] - xy[following, 0] * xy[:, 1]
    return 0.5 * np.add.reduceat(cross, face_start[:-1])


def convex_faces(xy: np.ndarray, face_start: np.ndarray) -> np.ndarray:
    """Whether each face is a simple convex polygon: no corner turns against
    the others, and the corners go round once in all."""
    if len(xy) == 0:
        return np.zeros(0, dtype=bool)
    following = np.arange(1, len(xy) + 1)
    following[face_start[1:] - 1] = face_start[:-1]
    edge = xy[following] - xy
    after = edge[following]
    cross = edge[:, 0] * after[:, 1] - edge[:, 1] * after[:, 0]
    dot = (edge * after).sum(axis=1)
    turning = np.add.reduceat(np.arctan2(cross, dot), face_start[:-1])
    left = np.add.reduceat((cross > 0).astype(np.int64), face_start[:-1])
    right = np.add.reduceat((cross < 0).astype(np.int64), face_start[:-1])
    return (np.abs(np.abs(turning) - 2 * np.pi) < 1e-6) & ((left == 0) | (right == 0))


def separated(a: np.ndarray, b: np.ndarray, tolerance: float) -> np.ndarray:
    """For (n, k, 2) convex polygons a and b (corners in turn, repeated
    corners allowed): whether the interiors of each pair are apart, that is
    an edge normal of either separates them (touching allowed). Each axis
    tests only the pairs no earlier axis separated."""
    apart = np.zeros(len(a), dtype=bool)
    left = np.arange(len(a))
    corners = a.shape[1]
    for one in (0, 1):
        for i in range(corners):
            if not len(left):
                return apart
            pair = (a[left], b[left])
            poly = pair[one]
            ex = poly[:, (i + 1) % corners, 0] - poly[:, i, 0]
            ey = poly[:, (i + 1) % corners, 1] - poly[:, i, 1]
            length = np.hypot(ex, ey)
            nx, ny = -ey / np.maximum(length, 1e-300), ex / np.maximum(length, 1e-300)
            low, high = [], []
            for side in pair:
                p = side[:, 0, 0] * nx + side[:, 0, 1] * ny
                lowest, highest = p, p
                for k in range(1, corners):
                    p = side[:, k, 0] * nx + side[:, k, 1] * ny
                    lowest, highest = np.minimum(lowest, p), np.maximum(highest, p)
                low.append(lowest)
                high.append(highest)
            gap = np.maximum(low[1] - high[0], low[0] - high[1])
            done = (length > 0) & (gap >= -tolerance)
            apart[left[done]] = True
            left = left[~done]
    return apart


def convex_pieces(xy: np.ndarray, face_start: np.ndarray):
    """Convex faces cut into convex pieces of four corners (a triangle
    repeats its last corner): corners 0 1 2 3, then 0 3 4 5, and so on.
    (pieces (n, 4, 2), the face of each piece)."""
    sizes = np.diff(face_start)
    count = (sizes - 1) // 2
    face = np.repeat(np.arange(len(sizes)), count)
    step = np.arange(len(face)) - np.repeat(np.cumsum(count) - count, count)
    start = face_start[face]
    last = face_start[face + 1] - 1
    index = np.stack((start, start + 2 * step + 1, start + 2 * step + 2, np.minimum(start + 2 * step + 3, last)), axis=1)
    return xy[index], face


def meeting_faces(xy: np.ndarray, face_start: np.ndarray, island: np.ndarray, tolerance: float) -> np.ndarray:
    """Whether the interior of each face (convex polygons, their islands
    given in order) meets that of another face of its island. A grid of cells
    about the size of an island's faces holds each face's convex pieces in
    the cells their bounds cover, and the pieces in each cell whose bounds
    overlap are tested pair by pair, each pair in one cell only: linear in
    the faces for islands as meshes have them. The faces of a crowded cell
    all count as meeting, which only costs them a union."""
    faces = len(face_start) - 1
    pieces, piece_face = convex_pieces(xy, face_start)
    piece_island = island[piece_face]
    x, y = pieces[:, :, 0], pieces[:, :, 1]
    low_x = np.minimum(np.minimum(x[:, 0], x[:, 1]), np.minimum(x[:, 2], x[:, 3]))
    low_y = np.minimum(np.minimum(y[:, 0], y[:, 1]), np.minimum(y[:, 2], y[:, 3]))
    high_x = np.maximum(np.maximum(x[:, 0], x[:, 1]), np.maximum(x[:, 2], x[:, 3]))
    high_y = np.maximum(np.maximum(y[:, 0], y[:, 1]), np.maximum(y[:, 2], y[:, 3]))
    # Per island: the pieces' mean size as the cell, no finer than 2**-18
    # of the island's extent.
    present, first_piece, count = np.unique(piece_island, return_index=True, return_counts=True)
    slot = np.searchsorted(present, piece_island)
    origin_x = np.minimum.reduceat(low_x, first_piece)
    origin_y = np.minimum.reduceat(low_y, first_piece)
    span = np.maximum(np.maximum.reduceat(high_x, first_piece) - origin_x,
                      np.maximum.reduceat(high_y, first_piece) - origin_y)
    size = np.add.reduceat(np.maximum(high_x - low_x, high_y - low_y), first_piece) / count
    cell = np.maximum(np.maximum(size, span * 2.0**-18), 1e-300)
    for _ in range(8):
        c = cell[slot]
        first_x = np.floor((low_x - origin_x[slot]) / c).astype(np.int64)
        first_y = np.floor((low_y - origin_y[slot]) / c).astype(np.int64)
        cols = np.floor((high_x - origin_x[slot]) / c).astype(np.int64) - first_x + 1
        rows = np.floor((high_y - origin_y[slot]) / c).astype(np.int64) - first_y + 1
        cells = cols * rows
        entries = np.add.reduceat(cells, first_piece)
        wide = entries > 16 * count + 64
        if not wide.any():
            break
        # Long thin pieces across many cells: coarser cells for that island.
        cell[wide] *= np.sqrt(entries[wide] / (16 * count[wide] + 64))
    piece = np.repeat(np.arange(len(pieces)), cells)
    at = np.arange(len(piece)) - np.repeat(np.cumsum(cells) - cells, cells)
    cell_x = first_x[piece] + at // rows[piece]
    cell_y = first_y[piece] + at % rows[piece]
    key = (slot[piece].astype(np.int64) << 40) | (cell_x << 20) | cell_y
    order = np.argsort(key, kind="stable")
    key, piece, cell_x, cell_y = key[order], piece[order], cell_x[order], cell_y[order]
    bounds = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1], [True])))
    group_start, group_size = bounds[:-1], np.diff(bounds)
    meets = np.zeros(faces, dtype=bool)
    crowded = group_size > CROWDED
    meets[piece_face[piece[spans(group_start[crowded], group_size[crowded])]]] = True
    # Every pair in each cell: an entry with each entry after it.
    tested = (group_size > 1) & ~crowded
    ends = np.repeat(group_start[tested] + group_size[tested], group_size[tested])
    members = spans(group_start[tested], group_size[tested])
    after = ends - members - 1
    first = np.repeat(members, after)
    second = first + 1 + np.arange(len(first)) - np.repeat(np.cumsum(after) - after, after)
    a, b = piece[first], piece[second]
    # Pieces of two faces whose bounds overlap, taken in the cell that holds
    # the lower left corner of the overlap.
    keep = (piece_face[a] != piece_face[b]) & (low_x[a] < high_x[b] - tolerance) & (
        low_x[b] < high_x[a] - tolerance) & (low_y[a] < high_y[b] - tolerance) & (low_y[b] < high_y[a] - tolerance)
    keep &= (cell_x[first] == np.maximum(first_x[a], first_x[b])) & (
        cell_y[first] == np.maximum(first_y[a], first_y[b]))
    a, b = a[keep], b[keep]
    met = ~separated(pieces[a], pieces[b], tolerance)
    meets[piece_face[a[met]]] = True
    meets[piece_face[b[met]]] = True
    return meets


def covered_area(mesh: ObjMesh, layout: Layout) -> float:
    """The area of the union of the packed faces. Packed islands do not
    overlap each other (the islands of a stack are one island here), so it
    is the sum of each island's own union (islands_area)."""
    return islands_area(mesh, layout.corner_uv, layout.placed_faces)


def islands_area(mesh: ObjMesh, corner_uv: np.ndarray, islands: list) -> float:
    """The summed area of each island's union of its faces (islands: arrays
    of face indices; corner_uv: the texture coordinate of every corner). A
    simple convex face whose interior meets no other face of its island
    adds its own area; the faces that do meet (folded or overlapping) and
    those that are not simple and convex are united per island
    (union_area_of_faces), each face counted where it winds. Its cost
    grows near-linearly with the faces, however they pile up."""
    if not islands:
        return 0.0
    faces = np.concatenate(islands)
    island = np.repeat(np.arange(len(islands)), [len(f) for f in islands])
    sizes = mesh.face_sizes()[faces]
    xy = corner_uv[spans(mesh.face_start[faces], sizes)]
    starts = np.concatenate(([0], np.cumsum(sizes)))
    extent = max(float((xy.max(axis=0) - xy.min(axis=0)).max()), 1e-300)
    areas = np.abs(face_areas(xy, starts))
    convex = convex_faces(xy, starts)
    # Convex faces without area have no interior to meet another's, nor
    # has a face alone in its island another to meet; the other faces are
    # tested by their bounding boxes.
    alone = np.bincount(island)[island] == 1
    tested = np.flatnonzero(~convex | (areas > (TOUCH * extent) ** 2) & ~alone)
    tested_convex = convex[tested]
    tested_sizes = np.where(tested_convex, sizes[tested], 4)
    polygons = np.empty((int(tested_sizes.sum()), 2))
    in_polygons = np.repeat(tested_convex, tested_sizes)
    polygons[in_polygons] = xy[spans(starts[tested[tested_convex]], sizes[tested[tested_convex]])]
    boxed = tested[~tested_convex]
    if len(boxed):
        low = np.minimum.reduceat(xy, starts[:-1])[boxed]
        high = np.maximum.reduceat(xy, starts[:-1])[boxed]
        polygons[~in_polygons] = np.stack(
            (low, np.stack((high[:, 0], low[:, 1]), axis=1), high, np.stack((low[:, 0], high[:, 1]), axis=1)), axis=1
        ).reshape(-1, 2)
    meets = np.zeros(len(faces), dtype=bool)
    if len(tested):
        meets[tested] = meeting_faces(polygons, np.concatenate(([0], np.cumsum(tested_sizes))), island[tested],
                                      TOUCH * extent)
    united = meets | ~convex
    total = float(areas[convex & ~united].sum())
    if not united.any():
        return total
    chosen = np.flatnonzero(united)
    return total + union_area_of_faces(xy, starts, chosen, island[chosen], convex[chosen])


def union_area_of_faces(xy: np.ndarray, starts: np.ndarray, faces: np.ndarray, group: np.ndarray,
                        convex: np.ndarray) -> float:
    """The summed area of each group's union of its faces (faces: indices
    into starts, in order of their groups; xy the corners face by face),
    each face counted where it winds. Corners are rounded to a grid of
    1/2**30 of the faces' extent (the area is exact to about that much times
    their perimeter).

    A pile of faces (islands stacked on one another, copies of them, folds)
    is never united in one call: where they all cross, one union meets each
    crossing of their edges at once and costs the square of the pile.
    Faces that are exact copies of one before them in their group add
    nothing and are left out; the rest are united in a balanced tree, each
    union taking a few nearby faces or the unions of a few neighbouring
    parts (the faces in the Z order of their middles), so that every call
    sees the boundary of what it unites, not the edges inside it."""
    sizes = (starts[faces + 1] - starts[faces]).astype(np.int64)
    corners = xy[spans(starts[faces], sizes)]
    low = corners.min(axis=0)
    step = max(float((corners.max(axis=0) - low).max()), 1e-300) / UNION_GRID
    grid = np.rint((corners - low) / step).astype(np.int64)
    at = np.concatenate(([0], np.cumsum(sizes)))
    kept = np.flatnonzero(first_copies(grid, at, sizes, group))
    middles = np.add.reduceat(grid, at[:-1])[kept] // sizes[kept, None]
    order = kept[np.lexsort((z_order(middles), group[kept]))]
    # The corners of the faces in that order, as Python lists for Clipper.
    sizes = sizes[order]
    grid = grid[spans(at[order], sizes)].tolist()
    at = np.concatenate(([0], np.cumsum(sizes))).tolist()
    convex = convex[order].tolist()
    union = 0
    bounds = np.concatenate(([0], np.flatnonzero(np.diff(group[order])) + 1, [len(order)])).tolist()
    for begin, end in zip(bounds, bounds[1:]):
        leaves = []
        for first in range(begin, end, UNION_LEAF):
            paths = []
            for face in range(first, min(first + UNION_LEAF, end)):
                path = grid[at[face] : at[face + 1]]
                if convex[face]:
                    paths.append(path if pyclipper.Orientation(path) else path[::-1])
                else:
                    paths.extend(pyclipper.SimplifyPolygon(path, pyclipper.PFT_NONZERO))
            leaves.append(united_rings(paths))
        while len(leaves) > 1:
            leaves = [united_rings([ring for part in leaves[i : i + UNION_FAN_IN] for ring in part])
                      for i in range(0, len(leaves), UNION_FAN_IN)]
        union += sum(pyclipper.Area(ring) for ring in leaves[0]) if leaves else 0
    return union * step * step


def united_rings(paths: list) -> list:
    """Clipper's union of the paths (outer rings counter-clockwise, holes
    clockwise), each counted where it winds."""
    if not paths:
        return []
    clipper = pyclipper.Pyclipper()
    try:
        clipper.AddPaths(paths, pyclipper.PT_SUBJECT, True)
    except pyclipper.ClipperException:
        return []  # only degenerate paths: no area
    return clipper.Execute(pyclipper.CT_UNION, pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)


def first_copies(grid: np.ndarray, at: np.ndarray, sizes: np.ndarray, group: np.ndarray) -> np.ndarray:
    """Whether each face (its corners grid[at[i]:at[i + 1]]) is the first of
    its group with its corners, in their order: stacked copies of an island
    repeat every face exactly."""
    kept = np.ones(len(sizes), dtype=bool)
    counts = np.bincount(sizes)
    for n in np.flatnonzero(counts > 1).tolist():
        faces = np.flatnonzero(sizes == n)
        rows = np.column_stack((grid[spans(at[faces], sizes[faces])].reshape(len(faces), 2 * n), group[faces]))
        # Sorted by every column, the group last (the primary key), and by
        # the face among equals: each run of equal rows keeps its first.
        order = np.lexsort((faces, *rows.T))
        ranked = rows[order]
        kept[faces[order[1:]]] = np.any(ranked[1:] != ranked[:-1], axis=1)
    return kept


def z_order(points: np.ndarray) -> np.ndarray:
    """The Z-order (Morton) key of integer points (n, 2) of up to 2**31:
    points near one another get near keys."""
    key = np.zeros(len(points), dtype=np.uint64)
    x, y = (points.astype(np.uint64) >> np.uint64(11)).T
    for bit in range(20):
        b = np.uint64(bit)
        key |= ((x >> b) & np.uint64(1)) << np.uint64(2 * bit)
        key |= ((y >> b) & np.uint64(1)) << np.uint64(2 * bit + 1)
    return key


# ---------------------------------------------------------------- picture


def target_boxes(params: dict, layout_bounds) -> list:
    """The boxes to draw: the named boxes, the tiles the layout reaches, or
    the unit square."""
    if "tiles" in params:
        u0, v0, u1, v1 = params["tiles"]["box"]
        sx, sy = params["tiles"]["step"]
        w, h = u1 - u0, v1 - v0
        boxes = []
        for i in range(1000):
            box = (u0 + i * sx * w, v0 + i * sy * h, u1 + i * sx * w, v1 + i * sy * h)
            if i > 0 and not (
                box[0] < layout_bounds[2] and layout_bounds[0] < box[2]
                and box[1] < layout_bounds[3] and layout_bounds[1] < box[3]
            ):
                break
            boxes.append(box)
        return boxes
    return [tuple(b) for b in params.get("boxes", [[0.0, 0.0, 1.0, 1.0]])]


def holding_boxes(boxes: list, low: np.ndarray, high: np.ndarray) -> np.ndarray:
    """The box that holds each of the bounds' centres (the first such; -1
    for none)."""
    centres = (low + high) / 2
    found = np.full(len(centres), -1)
    for index, b in reversed(list(enumerate(boxes))):
        inside = (centres[:, 0] >= b[0]) & (centres[:, 0] <= b[2]) & (centres[:, 1] >= b[1]) & (centres[:, 1] <= b[3])
        found[inside] = index
    return found


def island_tiles(tiles: list, mesh: ObjMesh, layout: Layout) -> np.ndarray:
    """The tile of each packed island (that holding its bounds' centre; -1
    for none)."""
    return holding_boxes(tiles, *island_bounds(mesh, layout.corner_uv, layout.placed_faces))


def used_tiles(tiles: list, mesh: ObjMesh, layout: Layout) -> list:
    """The tiles that hold a packed island."""
    held = set(island_tiles(tiles, mesh, layout).tolist())
    return [t for index, t in enumerate(tiles) if index in held]


def far_apart(boxes: list) -> bool:
    """Whether the boxes lie so far apart that, drawn where they are, each
    would be small: their bounds hold more than four times their area."""
    if len(boxes) < 2:
        return False
    u0, v0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
    u1, v1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
    return (u1 - u0) * (v1 - v0) > 4 * union_area(boxes)


def box_grid(boxes: list, labels: list, mesh: ObjMesh, layout: Layout):
    """The picture of boxes far apart, or of a long row of tiles: the boxes
    in rows of about as many boxes as there are rows, a little apart, in
    cells of the largest box's size; each island moved with the box that
    holds its bounds' centre, and each label with its box. (the boxes, the
    layout to draw, the labels)."""
    count = len(boxes)
    w, h = max(b[2] - b[0] for b in boxes), max(b[3] - b[1] for b in boxes)
    columns = math.ceil(math.sqrt(count * h / w))
    gap = 0.08 * max(w, h)
    u0, v0 = boxes[0][0], boxes[0][1]
    moved = []
    for index, b in enumerate(boxes):
        u, v = u0 + (index % columns) * (w + gap), v0 - (index // columns) * (h + gap)
        moved.append((u, v, u + b[2] - b[0], v + b[3] - b[1]))
    # The same layout, drawn where the grid puts the boxes.
    picture = copy.copy(layout)
    picture.drawn_uv = layout.drawn_uv.copy()
    groups = drawn_islands(mesh, layout)
    sizes = mesh.face_sizes()
    for faces, index in zip(groups, holding_boxes(boxes, *island_bounds(mesh, layout.drawn_uv, groups)).tolist()):
        if index >= 0:
            corners = spans(mesh.face_start[faces], sizes[faces])
            picture.drawn_uv[corners] += np.subtract(moved[index][:2], boxes[index][:2])
    return moved, picture, [(box, text) for box, (_, text) in zip(moved, labels)]


def unreturned_faces(mesh: ObjMesh, layout: Layout) -> np.ndarray:
    """The faces of no island the engine sent back: where islands cannot
    be packed, the others, which are drawn as they were given."""
    shown = np.zeros(mesh.face_count, dtype=bool)
    for faces in layout.placed_faces + layout.other_faces + layout.invalid_faces:
        shown[faces] = True
    return np.flatnonzero(~shown)


def drawn_islands(mesh: ObjMesh, layout: Layout) -> list:
    """The faces the picture draws, by island (the faces of no island one
    by one)."""
    rest = [np.array([face]) for face in unreturned_faces(mesh, layout).tolist()] if layout.invalid_faces else []
    return layout.placed_faces + layout.other_faces + layout.invalid_faces + rest


def boxes_area(boxes: list) -> float:
    """The boxes' summed area (for boxes that do not overlap, as tiles)."""
    return sum((b[2] - b[0]) * (b[3] - b[1]) for b in boxes)


def union_area(boxes: list) -> float:
    """The area the boxes cover together, where they overlap once: the
    cells between their sides, each counted when a box holds it."""
    us = sorted({b[0] for b in boxes} | {b[2] for b in boxes})
    vs = sorted({b[1] for b in boxes} | {b[3] for b in boxes})
    area = 0.0
    for u0, u1 in zip(us, us[1:]):
        for v0, v1 in zip(vs, vs[1:]):
            if any(b[0] <= u0 and u1 <= b[2] and b[1] <= v0 and v1 <= b[3] for b in boxes):
                area += (u1 - u0) * (v1 - v0)
    return area


def layout_bounds(layout: Layout):
    """The bounds of the picture's faces."""
    if len(layout.drawn_uv) == 0:
        return (0.0, 0.0, 0.0, 0.0)
    low, high = layout.drawn_uv.min(axis=0), layout.drawn_uv.max(axis=0)
    return (float(low[0]), float(low[1]), float(high[0]), float(high[1]))


# Corners formatted in one call: more would hold Python's lock so long
# that a Ctrl-C waited for it.
FORMATTED_CORNERS = 65536


def svg_polygons(mesh: ObjMesh, islands: list, xy: np.ndarray, style) -> str:
    """One group per island, one polygon per face, formatted a batch of
    islands at a time."""
    sizes = mesh.face_sizes()
    templates = {}
    out = []
    number = 0
    while number < len(islands):
        pieces, batch, corners = [], [], 0
        while number < len(islands) and (not batch or corners < FORMATTED_CORNERS):
            faces = islands[number]
            pieces.append(style(number).replace("%", "%%"))
            for n in sizes[faces].tolist():
                template = templates.get(n)
                if template is None:
                    template = templates[n] = '<polygon points="' + " ".join(["%.2f,%.2f"] * n) + '"/>'
                pieces.append(template)
            pieces.append("</g>\n")
            batch.append(faces)
            corners += int(sizes[faces].sum())
            number += 1
        every = np.concatenate(batch)
        values = xy[spans(mesh.face_start[every], sizes[every])].ravel().tolist()
        out.append("".join(pieces) % tuple(values))
    return "".join(out)


def packed_hue(number: int) -> int:
    """Hues of packed islands, apart by the golden angle; red (within 30
    degrees of 0) is left to the islands that were not packed."""
    return 30 + round(number * 137.508) % 300


def hsl_hex(hue: float, saturation: float, lightness: float) -> str:
    """A colour as #rrggbb, which every SVG renderer knows (hsl() is CSS 3,
    drawn black by renderers outside browsers)."""
    red, green, blue = colorsys.hls_to_rgb(hue / 360.0, lightness, saturation)
    return "#" + "".join(f"{round(255 * c):02x}" for c in (red, green, blue))


# The picture's size: its longer side, the margin around the drawing, the
# height of a line of text; and the width its text is wrapped to at least
# (13 px sans-serif takes at most about 7.5 px a character).
PICTURE_SIDE, PICTURE_PAD, TEXT_LINE = 800.0, 20.0, 18.0
CHARACTER_WIDTH = 7.5


def svg_picture(mesh: ObjMesh, layout: Layout, boxes: list, summary: list, labels: list = ()) -> bytes:
    """The picture of the layout, with the summary under it, as SVG."""
    bounds = layout_bounds(layout)
    lo_u = min([bounds[0]] + [b[0] for b in boxes])
    lo_v = min([bounds[1]] + [b[1] for b in boxes])
    hi_u = max([bounds[2]] + [b[2] for b in boxes])
    hi_v = max([bounds[3]] + [b[3] for b in boxes])
    span = max(hi_u - lo_u, hi_v - lo_v, 1e-9)
    size, pad, line = PICTURE_SIDE, PICTURE_PAD, TEXT_LINE
    scale = (size - 2 * pad) / span
    drawing = 2 * pad + (hi_v - lo_v) * scale
    # What the red means, under the summary.
    legend = []
    if layout.other_faces:
        legend.append(("not-packed", "not packed: drawn in red, set aside beside the target"))
    if layout.invalid_faces:
        legend.append(("invalid", "cannot be packed: drawn in red, the other islands in grey where they were given"))
    # The summary wrapped to the width of the picture, or of a square one
    # for a tall or narrow target; a legend line stays whole.
    columns = int((max(2 * pad + (hi_u - lo_u) * scale, size) - 2 * pad) / CHARACTER_WIDTH)
    title = summary[0] if summary else "packed layout"
    summary = [part for text in summary
               for part in textwrap.wrap(text, columns, break_long_words=False, break_on_hyphens=False) or [""]]
    texts = summary + [text for _, text in legend]
    width = max(2 * pad + (hi_u - lo_u) * scale,
                2 * pad + CHARACTER_WIDTH * max(map(len, texts), default=0) + 2 * line)
    height = drawing + line * len(texts) + pad / 2

    def xy(u, v):
        return f"{pad + (u - lo_u) * scale:.2f},{pad + (hi_v - v) * scale:.2f}"

    def escaped(text):
        # Bytes of a file name that are not UTF-8 show as replacement marks.
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    points = np.empty_like(layout.drawn_uv)
    points[:, 0] = pad + (layout.drawn_uv[:, 0] - lo_u) * scale
    points[:, 1] = pad + (hi_v - layout.drawn_uv[:, 1]) * scale
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.2f} {height:.2f}">\n',
        f"<title>{escaped(title)}</title>\n",
        f'<rect width="{width:.2f}" height="{height:.2f}" fill="#ffffff"/>\n',
    ]
    for u0, v0, u1, v1 in boxes:
        out.append(
            f'<polygon points="{xy(u0, v0)} {xy(u1, v0)} {xy(u1, v1)} {xy(u0, v1)}" '
            'fill="#f4f4f4" stroke="#333333" stroke-width="1.5"/>\n'
        )

    def packed_style(number):
        hue = packed_hue(number)
        return f'<g fill="{hsl_hex(hue, 0.6, 0.6)}" stroke="{hsl_hex(hue, 0.6, 0.35)}" stroke-width="0.5">'

    def lines_title(faces) -> str:
        return f"lines {line_ranges(sorted((mesh.face_line[faces] + 1).tolist()))}"

    styles = {
        "not-packed": 'class="not-packed" fill="#ff0000" fill-opacity="0.25" stroke="#ff0000" stroke-width="1.5" '
                      'stroke-dasharray="4 3"',
        "input": 'class="input" fill="#d8d8d8" stroke="#888888" stroke-width="0.5"',
        "invalid": 'class="invalid" fill="#ff0000" fill-opacity="0.5" stroke="#ff0000" stroke-width="2"',
    }

    def warning_style(number):
        return f'<g {styles["not-packed"]}><title>not packed: {lines_title(layout.other_faces[number])}</title>'

    def input_style(number):
        return f'<g {styles["input"]}>'

    def invalid_style(number):
        return f'<g {styles["invalid"]}><title>cannot be packed: {lines_title(layout.invalid_faces[number])}</title>'

    out.append(svg_polygons(mesh, layout.placed_faces, points, packed_style))
    out.append(svg_polygons(mesh, layout.other_faces, points, warning_style))
    if layout.invalid_faces:
        # Nothing packed: the other islands where the engine was given them,
        # around the ones to mend.
        rest = unreturned_faces(mesh, layout)
        out.append(svg_polygons(mesh, [rest] if len(rest) else [], points, input_style))
        out.append(svg_polygons(mesh, layout.invalid_faces, points, invalid_style))
    # Labels over the islands, on a white edge that keeps them readable:
    # the edge drawn first, the text over it.
    font = min(13.0, 0.12 * min(min(b[2] - b[0], b[3] - b[1]) for b in boxes) * scale) if boxes else 13.0
    for (u0, v0, u1, v1), text in labels:
        x, y = pad + (u0 - lo_u) * scale, pad + (hi_v - v1) * scale
        place = f'x="{x + font / 3:.1f}" y="{y + font:.1f}" font-family="sans-serif" font-size="{font:.1f}"'
        out.append(f'<text {place} fill="#ffffff" stroke="#ffffff" stroke-width="3">{escaped(text)}</text>\n')
        out.append(f'<text {place} fill="#555555">{escaped(text)}</text>\n')
    for i, text in enumerate(summary):
        out.append(f'<text x="{pad:.0f}" y="{drawing + line * (i + 0.7):.1f}" font-family="sans-serif" '
                   f'font-size="13" fill="#222222">{escaped(text)}</text>\n')
    for i, (kind, text) in enumerate(legend, start=len(summary)):
        top = drawing + line * i + 3
        out.append(f'<rect x="{pad:.0f}" y="{top:.1f}" width="{line:.0f}" height="{line - 6:.0f}" {styles[kind]}/>\n')
        out.append(f'<text x="{pad + 1.5 * line:.0f}" y="{drawing + line * (i + 0.7):.1f}" font-family="sans-serif" '
                   f'font-size="13" fill="#222222">{escaped(text)}</text>\n')
    out.append("</svg>\n")
    return "".join(out).encode()


# ---------------------------------------------------------------- files


# What a path that is no regular file names, for the refusal.
FILE_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
              (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"))


def writable_target(path: Path) -> Path:
    """The file to write for the name path: through symbolic links, their
    target, so that a link stays a link. Fails before packing when that
    could not be written: a folder that is missing or not writable, or
    anything but a regular file, which a written file would replace (a
    device, for the whole machine) or which would take the data and never
    end (a pipe)."""
    stream = open_descriptor(path)
    if stream is not None:
        raise HostError(f"cannot write {path}: it names {stream}, a stream: the host writes whole files, and one in "
                        "its place would replace the file it leads to (or cannot be made, for a pipe); name a regular "
                        "file", EX_NOINPUT)
    target = Path(os.path.realpath(path))
    via = f" (through a link to {target})" if os.path.normpath(os.path.abspath(path)) != str(target) else ""
    try:
        mode = target.stat().st_mode
    except FileNotFoundError:
        mode = None
    except OSError as error:
        raise HostError(f"cannot write {path}: {error.strerror}", EX_NOINPUT)
    if mode is not None and not stat.S_ISREG(mode):
        kind = next((name for test, name in FILE_KINDS if test(mode)), "no regular file")
        raise HostError(f"cannot write {path}: it is {kind}{via}; name a regular file", EX_NOINPUT)
    folder = target.parent
    if not folder.is_dir():
        raise HostError(f"cannot write {path}: no directory {folder}", EX_NOINPUT)
    if mode is not None and not os.access(target, os.W_OK) or not os.access(folder, os.W_OK | os.X_OK):
        if read_only(folder):
            raise HostError(f"cannot write {path}: {folder} is on a read-only file system", EX_NOINPUT)
        raise HostError(f"cannot write {path}: permission denied", EX_NOINPUT)
    return target


def read_only(folder: Path) -> bool:
    """Whether the folder lies on a file system mounted read-only."""
    try:
        return bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        return False


# Where the descriptors a process holds open are named (/dev/stdout and
# /dev/fd lead there), once links are followed.
DESCRIPTOR_FOLDER = re.compile(r"/proc/(\d+)(?:/task/\d+)?/fd")
STANDARD_STREAMS = {"0": "the standard input", "1": "the standard output", "2": "the standard error"}


def open_descriptor(path: Path):
    """What path names when it leads, through links, to a descriptor a
    process holds open (/dev/stdout, /dev/fd/N, /proc/PID/fd/N): "the
    standard output" and the like for the host's own, else which descriptor
    of which process; None for any other path."""
    at = os.path.abspath(path)
    # The kernel's own limit of links in one name.
    for _ in range(40):
        folder = os.path.realpath(os.path.dirname(at))
        found = DESCRIPTOR_FOLDER.fullmatch(folder)
        number = os.path.basename(at)
        if found:
            if int(found.group(1)) == os.getpid() and number in STANDARD_STREAMS:
                return f"{STANDARD_STREAMS[number]} the host was given"
            return f"descriptor {number} that process {found.group(1)} holds open"
        at = os.path.join(folder, number)
        if not os.path.islink(at):
            return None
        at = os.path.join(folder, os.readlink(at))
    return None


def write_file(path: Path, data: bytes) -> None:
    """Writes the whole file or nothing: a temporary file beside it, renamed
    over it (path is a writable_target)."""
    try:
        handle, temporary = tempfile.mkstemp(prefix="." + path.name + ".", dir=path.parent if str(path.parent) else ".")
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(data)
            if path.exists():
                os.chmod(temporary, path.stat().st_mode & 0o7777)
            else:
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(temporary, 0o666 & ~umask)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
    except OSError as error:
        raise HostError(f"cannot write {path}: {error.strerror}", EX_NOINPUT)


# ---------------------------------------------------------------- main


def list_devices(args) -> int:
    devices = engine_devices(args.engine or default_engine())
    for device in devices:
        state = DEVICE_STATES.get(device["state"], f"state {device['state']}")
        print(f"{device['id']}\t{device['name']}\t{state}")
    return 0


def check_devices(args) -> bool:
    """Refuses a device the engine does not have; whether the engine must
    look for Vulkan GPUs (-v): only when one is switched on, since a Vulkan
    GPU the engine finds is used unless switched off."""
    if not args.device:
        return False
    engine = args.engine or default_engine()
    known = [d["id"] for d in engine_devices(engine)]
    for setting in args.device:
        if setting["id"] not in known:
            raise HostError(f"--device {setting['id']}: the engine has no such device (its devices: "
                            f"{', '.join(known)}; --list-devices shows them)", EX_USAGE)
    wanted = {s["id"] for s in args.device if s["enabled"]}
    return bool(wanted) and not wanted <= {d["id"] for d in engine_devices(engine, vulkan=False)}


def read_mesh(source: Path) -> ObjMesh:
    try:
        data = source.read_bytes()
    except OSError as error:
        raise HostError(f"cannot read {source}: {error.strerror}", EX_NOINPUT)
    try:
        mesh = read_obj(data)
    except ObjError as error:
        raise HostError(f"{source}: {not_an_obj_text(data) or error}", EX_DATAERR)
    if mesh.face_count == 0:
        if mesh.plain_faces == 0:
            raise HostError(f"{source}: {not_an_obj_text(data) or 'holds no OBJ faces (is it an OBJ file?)'}",
                            EX_DATAERR)
        raise HostError(f"{source}: no face has texture coordinates", EX_DATAERR)
    if not np.abs(face_areas(mesh.corner_uvs(), mesh.face_start)).sum() > 0:
        # As a mesh whose UVs were never unwrapped: every vt at 0 0.
        raise HostError(f"{source}: no face with texture coordinates has any area in UV (each lies on a line or a "
                        "point): there is nothing to pack; are its texture coordinates laid out?", EX_DATAERR)
    return mesh


def not_an_obj_text(data: bytes):
    """Why a file that does not read as an OBJ file is none: it is not
    text, or text in an encoding the reader does not take; else None."""
    kind = not_text(data)
    if kind is None:
        return None
    if kind.endswith("text"):
        return f"is {kind}, not a text OBJ file in UTF-8 or ASCII: save it as UTF-8"
    return f"is no text OBJ file: it holds {kind}"


def seconds_text(seconds: float) -> str:
    return f"{seconds:.2f} s"


def same_file(path: Path, other: Path) -> bool:
    """Whether two names lead to one file: the same path once links are
    followed, or (hard links) the same file on disk."""
    try:
        if path.resolve() == other.resolve():
            return True
        return path.exists() and other.exists() and os.path.samefile(path, other)
    except OSError:
        return False


def output_paths(args, source: Path) -> tuple:
    """The packed mesh and the picture (None with --no-svg); neither may be
    the input mesh unless the user asks for it, and then the input itself
    is replaced."""
    output = Path(args.output) if args.output else source.with_name(source.stem + "_packed.obj")
    svg = None if args.no_svg else Path(args.svg) if args.svg else output.with_suffix(".svg")
    if svg is not None and same_file(output, svg):
        raise HostError(f"the picture would overwrite the packed mesh {output}: name it with --svg", EX_USAGE)
    paths = []
    for option, path in (("-o", output), ("--svg", svg)):
        if path is not None and same_file(path, source):
            if not args.overwrite_input:
                raise HostError(f"{option} {path} is the input mesh {source}{link_text(path, source)}: writing it "
                                "would lose the input; name another file, or add --overwrite-input to replace it",
                                EX_USAGE)
            path = source.resolve()
        paths.append(path)
    return tuple(paths)


def link_text(path: Path, other: Path) -> str:
    """How two names of one file lead to it: "" for the same name (".." and
    "." aside), else through which kind of link."""
    if os.path.normpath(os.path.abspath(path)) == os.path.normpath(os.path.abspath(other)):
        return ""
    return " (through a link)" if path.resolve() == other.resolve() else " (a hard link to it)"


def check_ranges(mesh: ObjMesh, scale: CommonScale, params: dict, source: Path) -> None:
    """Refuses, before packing, a mesh the engine cannot take at the scale
    it is streamed: a face whose raster would have more rows than the host
    lets the engine build, or a face so far from the target that single
    precision (the engine's) cannot hold its shape there. Faces too small
    to matter to the layout (a micro-triangle among large faces) are never
    refused: their rounding stays below what the layout can tell apart."""
    corners = scale.uv[mesh.corner_uv]
    if not len(corners):
        return
    starts = mesh.face_start[:-1]
    extent = (np.maximum.reduceat(corners, starts) - np.minimum.reduceat(corners, starts)).max(axis=1)
    with np.errstate(over="ignore", invalid="ignore"):
        error = np.abs(corners.astype(np.float32).astype(np.float64) - corners).max(axis=1)
    error = np.maximum.reduceat(np.where(np.isfinite(error), error, np.inf), starts)
    at = "once the mesh is brought to it (the faces' total area made the target's)" if scale.fitted else \
        "at the mesh's own scale"

    def line(face) -> str:
        return f"{source}: line {mesh.face_line[face] + 1}"

    precision = params.get("precision", 500)
    longest = int(np.argmax(extent))
    if not extent[longest] * precision <= MAX_FACE_ROWS:
        raise HostError(f"{line(longest)}: a face {extent[longest] / scale.side:.3g} times the target's size {at}: "
                        f"at precision {precision} its raster would take {extent[longest] * precision:.3g} rows, "
                        f"more than the {MAX_FACE_ROWS} the host lets the engine build: are its texture "
                        "coordinates right?", EX_DATAERR)
    farthest = float(np.abs(np.array(target_shapes(params), dtype=np.float64)).max())
    allowed = max(scale.side * TARGET_RESOLUTION, float(np.spacing(np.float32(farthest))) / 2)
    with np.errstate(divide="ignore", invalid="ignore"):
        lost = (error > allowed) & ~(error <= MAX_DISTORTION * extent)
    if lost.any():
        worst = int(np.flatnonzero(lost)[np.argmax(error[lost])])
        far = float(np.abs(corners[mesh.face_start[worst]] - scale.corner).max()) / scale.side
        share = f"{100 * error[worst] / extent[worst]:.3g}% of its size" if extent[worst] > 0 else "a face of no size"
        raise HostError(f"{line(worst)}: a face {far:.3g} times the target's size away from it {at}: single "
                        f"precision, which the engine takes, moves its corners there by up to {error[worst]:.2g} "
                        f"({share}; the layout holds coordinates to {allowed:.2g}), so its shape would not survive "
                        "the packing: are its texture coordinates right?", EX_DATAERR)


def uv_islands(mesh: ObjMesh, uv: np.ndarray) -> tuple:
    """The islands as the engine builds them from the stream: faces that
    share a UV vertex (a corner's position index and its coordinates in
    single precision, 0.0 and -0.0 alike) are one island. (faces, bounds):
    island i's faces are faces[bounds[i]:bounds[i + 1]], the islands in the
    order of their first faces."""
    bits = (uv[mesh.corner_uv].astype(np.float32) + np.float32(0.0)).view(np.uint32).astype(np.int64)
    _, coordinates = np.unique(bits[:, 0] << 32 | bits[:, 1], return_inverse=True)
    # Both below 2**31: the pair fits one key.
    _, vertex = np.unique(mesh.corner_position * (int(coordinates.max()) + 1) + coordinates.ravel(),
                          return_inverse=True)
    vertex = vertex.ravel()
    # Each corner's vertex joins its face's first: the larger of two labels
    # is hooked to the smaller, then every label follows to its root.
    first = np.repeat(vertex[mesh.face_start[:-1]], mesh.face_sizes())
    label = np.arange(int(vertex.max()) + 1)
    while True:
        a, b = label[vertex], label[first]
        joined = a != b
        if not joined.any():
            break
        high, low = np.maximum(a, b)[joined], np.minimum(a, b)[joined]
        by_high = np.argsort(high, kind="stable")
        high, low = high[by_high], low[by_high]
        starts = np.flatnonzero(np.concatenate(([True], high[1:] != high[:-1])))
        label[high[starts]] = np.minimum(label[high[starts]], np.minimum.reduceat(low, starts))
        while True:
            root = label[label]
            if np.array_equal(root, label):
                break
            label = root
    island = label[vertex[mesh.face_start[:-1]]]
    _, first_face, inverse = np.unique(island, return_index=True, return_inverse=True)
    number = np.argsort(np.argsort(first_face))[inverse.ravel()]
    return np.argsort(number, kind="stable"), np.concatenate(([0], np.cumsum(np.bincount(number))))


def convex_hull(points: np.ndarray) -> np.ndarray:
    """The convex hull's corners in turn (Andrew's monotone chain); points
    inside the extreme points' quadrilateral are dropped first."""
    points = np.unique(points, axis=0)
    if len(points) > 8:
        extremes = points[[np.argmin(points[:, 0]), np.argmin(points[:, 1]), np.argmax(points[:, 0]),
                           np.argmax(points[:, 1])]]
        inside = np.ones(len(points), dtype=bool)
        for a, b in zip(extremes, np.roll(extremes, -1, axis=0)):
            inside &= (b[0] - a[0]) * (points[:, 1] - a[1]) - (b[1] - a[1]) * (points[:, 0] - a[0]) > 0
        points = points[~inside]
    if len(points) < 3:
        return points

    def chain(ordered):
        kept = []
        for p in ordered.tolist():
            while len(kept) >= 2 and (kept[-1][0] - kept[-2][0]) * (p[1] - kept[-2][1]) - (
                    kept[-1][1] - kept[-2][1]) * (p[0] - kept[-2][0]) <= 0:
                kept.pop()
            kept.append(p)
        return kept[:-1]

    return np.array(chain(points) + chain(points[::-1]))


def tried_extents(hull: np.ndarray, rotation_step: int, pre_rotation: bool) -> np.ndarray:
    """(n, 2): the width and height of the hull at each orientation the
    engine tries, for every start angle it may take. The start is the
    principal angle (the minimum-area enclosing rectangle's edge turned
    level; rectangles of equal area may each be it) with rotation and
    pre-rotation on, else the island's own; then one angle a step further
    for each of 360 / step - 1 steps, when that quotient is 2 or more.
    Mirroring keeps the extents."""
    rotating = rotation_step >= 1
    starts = [0.0]
    if rotating and pre_rotation and len(hull) >= 2:
        edges = np.roll(hull, -1, axis=0) - hull
        angles = -np.arctan2(edges[:, 1], edges[:, 0])
        areas = np.prod(rotated_extents(hull, angles), axis=1)
        starts = angles[areas <= areas.min() * (1 + 1e-9)].tolist()
    count = 360 // rotation_step if rotating else 1
    steps = np.radians(rotation_step) * np.arange(count if count >= 2 else 1)
    return rotated_extents(hull, (np.array(starts)[:, None] + steps[None, :]).ravel())


def rotated_extents(points: np.ndarray, angles: np.ndarray) -> np.ndarray:
    """(n, 2): the bounding box's width and height of the points turned by
    each angle."""
    c, s = np.cos(angles)[:, None], np.sin(angles)[:, None]
    x = c * points[None, :, 0] - s * points[None, :, 1]
    y = s * points[None, :, 0] + c * points[None, :, 1]
    return np.stack((x.max(axis=1) - x.min(axis=1), y.max(axis=1) - y.min(axis=1)), axis=1)


# Orientations the test of islands too large at every one samples, this
# many degrees apart: with the slack that leaves between samples, islands
# near a tile's size go on to the exact test.
SAMPLED_TURN = 5.0


def misfits(args, params: dict, mesh: ObjMesh, uv: np.ndarray, boxes: list, units: list = None) -> list:
    """Islands that keep their size (--keep-scale) and that none of the
    boxes (a tile, or the target boxes) can hold: at every orientation the
    engine tries, grown by half the margin on every side, wider or taller
    than each box. Those the engine would search for a place in vain.
    units: what packs as one, as arrays of faces (a stack kept with
    --keep-stacks as a whole); default: the islands. (faces, width, height
    at the orientation where it comes nearest to fit, the unit's number),
    each, in the order of the units; the orientation is sampled at every
    angle for those that fit no box at any (nearest_extent gives the exact
    one, at a convex hull's cost each)."""
    sides = np.array([(b[2] - b[0], b[3] - b[1]) for b in boxes], dtype=np.float64)
    width, height = sides[:, 0], sides[:, 1]
    gap = final_gap(args, params)[0]
    tolerance = 1e-9 * float(sides.max())
    corner_uv = uv[mesh.corner_uv]
    if units is None:
        faces, bounds = uv_islands(mesh, uv)
    else:
        faces = np.concatenate(units) if units else np.zeros(0, dtype=np.int64)
        bounds = np.concatenate(([0], np.cumsum([len(unit) for unit in units]))).astype(np.int64)
    low, high = grouped_bounds(mesh, corner_uv, faces, bounds)
    # Whatever way an island turns, its bounding box is no wider than its
    # diagonal in the file.
    diagonal = np.hypot(*(high - low).T)
    doubtful = np.flatnonzero(diagonal + gap > float(np.minimum(width, height).max()))
    if not len(doubtful):
        return []
    members = [faces[bounds[i] : bounds[i + 1]] for i in doubtful.tolist()]
    picked = np.concatenate(members)
    sizes = mesh.face_sizes()
    counts = np.add.reduceat(sizes[picked], np.cumsum([0] + [len(m) for m in members[:-1]]))
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    # About each island's centre, where a turn by an angle moves no corner
    # by more than half the diagonal times the angle.
    centres = np.repeat((low + high)[doubtful] / 2, counts, axis=0)
    xy = corner_uv[spans(mesh.face_start[picked], sizes[picked])] - centres
    slack = diagonal[doubtful] * math.radians(SAMPLED_TURN) / 2
    fits_somewhere = np.zeros(len(doubtful), dtype=bool)
    best = np.full(len(doubtful), np.inf)
    best_extent = np.zeros((len(doubtful), 2))

    def fitting(w, h) -> np.ndarray:
        """Whether extents (n, 2) fit a box: (n,)."""
        return ((w[:, None] + gap <= width[None, :] + tolerance)
                & (h[:, None] + gap <= height[None, :] + tolerance)).any(axis=1)

    for angle in np.radians(np.arange(0.0, 180.0, SAMPLED_TURN)):
        c, s = math.cos(angle), math.sin(angle)
        x, y = c * xy[:, 0] - s * xy[:, 1], s * xy[:, 0] + c * xy[:, 1]
        w = np.maximum.reduceat(x, starts) - np.minimum.reduceat(x, starts)
        h = np.maximum.reduceat(y, starts) - np.minimum.reduceat(y, starts)
        fits_somewhere |= fitting(w - slack, h - slack)
        ratio = np.maximum((w[:, None] + gap) / width[None, :], (h[:, None] + gap) / height[None, :]).min(axis=1)
        better = ratio < best
        best[better] = ratio[better]
        best_extent[better] = np.stack((w, h), axis=1)[better]
    found = []
    for index, faces_of in enumerate(members):
        extent = best_extent[index]
        if fits_somewhere[index]:
            # Maybe not at the orientations the engine tries: the exact test.
            fits, extent = nearest_extent(args, xy[starts[index] : starts[index] + counts[index]], sides, gap)
            if fits:
                continue
        found.append((faces_of, float(extent[0]), float(extent[1]), int(doubtful[index])))
    return found


def nearest_extent(args, points: np.ndarray, sides: np.ndarray, gap: float) -> tuple:
    """(whether the points, grown by half the gap on every side, fit a box
    of one of the sides (n, 2) at an orientation the engine tries; their
    width and height at the one where they come nearest to fit)."""
    step = args.rotation_step if args.rotation_step is not None else 90
    extents = tried_extents(convex_hull(points), step, not args.no_pre_rotation)
    tolerance = 1e-9 * float(sides.max())
    fits = ((extents[:, 0, None] + gap <= sides[None, :, 0] + tolerance)
            & (extents[:, 1, None] + gap <= sides[None, :, 1] + tolerance)).any()
    ratios = np.maximum((extents[:, 0, None] + gap) / sides[None, :, 0],
                        (extents[:, 1, None] + gap) / sides[None, :, 1]).min(axis=1)
    return bool(fits), extents[np.argmin(ratios)]


def grouped_bounds(mesh: ObjMesh, corner_uv: np.ndarray, faces: np.ndarray, bounds: np.ndarray) -> tuple:
    """(low, high): the bounding box corners of each group of faces
    faces[bounds[i]:bounds[i + 1]] (none empty), of the texture coordinates
    corner_uv (one per corner)."""
    if len(bounds) < 2:
        return np.zeros((0, 2)), np.zeros((0, 2))
    sizes = mesh.face_sizes()[faces]
    xy = corner_uv[spans(mesh.face_start[faces], sizes)]
    corners = np.add.reduceat(sizes, bounds[:-1])
    starts = np.concatenate(([0], np.cumsum(corners)[:-1]))
    return np.minimum.reduceat(xy, starts), np.maximum.reduceat(xy, starts)


def island_bounds(mesh: ObjMesh, corner_uv: np.ndarray, islands: list) -> tuple:
    """(low, high): each island's bounding box corners, of the texture
    coordinates corner_uv (one per corner)."""
    if not islands:
        return np.zeros((0, 2)), np.zeros((0, 2))
    bounds = np.concatenate(([0], np.cumsum([len(faces) for faces in islands])))
    return grouped_bounds(mesh, corner_uv, np.concatenate(islands), bounds)


def misfits_text(args, params: dict, mesh: ObjMesh, uv: np.ndarray, source: Path, found: list,
                 counts: list = None) -> str:
    """Why islands that keep their size fit no tile, or no box (misfits of
    the texture coordinates uv): the largest one's size at the orientation
    the engine tries where it comes nearest to fit, larger than the box, or
    with the margin where that is what makes it too large; counts: the
    islands each of found holds (a stack kept with --keep-stacks holds
    several), counted and named as the summary does, in the file's order."""
    tiles = "tiles" in params
    boxes = target_shapes(params)
    counts = [1] * len(found) if counts is None else counts
    order = sorted(range(len(found)), key=lambda i: int(found[i][0].min()))
    found, counts = [found[i] for i in order], [counts[i] for i in order]
    step = args.rotation_step if args.rotation_step is not None else 90
    turns = "no rotation" if step == 0 else f"--rotation-step {step} from " + (
        "their orientation in the file" if args.no_pre_rotation else "their principal axis")
    gap = final_gap(args, params)[0]
    sizes = mesh.face_sizes()
    faces = max(found, key=lambda m: m[1] * m[2])[0]
    points = uv[mesh.corner_uv[spans(mesh.face_start[faces], sizes[faces])]]
    sides = np.array([(b[2] - b[0], b[3] - b[1]) for b in boxes], dtype=np.float64)
    widest = nearest_extent(args, points - points.min(axis=0), sides, gap)[1].tolist()
    largest = max(boxes, key=lambda b: (b[2] - b[0]) * (b[3] - b[1]))
    side = (largest[2] - largest[0], largest[3] - largest[1])
    where = "a tile" if tiles else "the box" if len(boxes) == 1 else "the largest box"
    size = sizes_text(widest, side)
    if gap > 0 and widest[0] <= side[0] and widest[1] <= side[1]:
        # As large as the box: the margin is what makes it too large.
        size += (f", with the margin {sizes_text((widest[0] + gap, widest[1] + gap), side)}, where {where} is "
                 f"{sizes_text(side, side)}")
    else:
        size += f", larger than {where} ({sizes_text(side, side)})"
    change = "give larger tiles" if tiles else "give a larger box"
    return (f"{kept_sizes(counts)} and {'fits' if sum(counts) == 1 else 'fit'} no {'tile' if tiles else 'box'} with "
            f"the margin ({gap:.3g}) at any orientation the rotation allows ({turns}): {which_one(counts)} takes "
            f"{size}; {faces_text(mesh, source, [m[0] for m in found], counts=counts)}; {change}, lower --margin, "
            "allow more rotation, or leave out --keep-scale")


def kept_sizes(counts: list) -> str:
    """ "3 islands, in 1 stack, keep their size (--keep-scale)": the islands
    of units that each hold counts islands, counted as the summary does."""
    within = stacks_within(counts)
    one = sum(counts) == 1
    return (f"{plural(sum(counts), 'island')}{within}{',' if within else ''} "
            f"{'keeps its' if one else 'keep their'} size (--keep-scale)")


def which_one(counts: list) -> str:
    """The unit a sentence on units that each hold counts islands speaks
    of: "it", "the stack", or of several "the largest"."""
    if len(counts) > 1:
        return "the largest"
    return "the stack" if counts[0] > 1 else "it"


def sizes_text(size: tuple, other: tuple) -> str:
    """ "W x H", with as many digits (4 to 9) as it takes to tell it from
    other where it differs: 1.0001 beside 1 is not "1"."""
    for digits in range(4, 10):
        shown = [f"{a:.{digits}g}" for a in size]
        if all(text != f"{b:.{digits}g}" or a == b for text, a, b in zip(shown, size, other)):
            break
    return " x ".join(shown)


def pack(args: argparse.Namespace, display: Display, steps: Steps) -> int:
    source = Path(args.mesh)
    output, svg = output_paths(args, source)
    output_file = writable_target(output)
    svg_file = writable_target(svg) if svg is not None else None
    # Said when the picture takes the place of a file.
    svg_replaces = svg_file is not None and svg_file.exists()
    vulkan = check_devices(args)

    display.status("reading the mesh")
    mesh = steps.run("reading the OBJ", read_mesh, source)
    params = package_params(args)
    params["__engine_package_path"] = str(HERE / "example_engine.py")
    params["__sys_path"] = []
    params["__device_settings"] = args.device
    scale = steps.run("bringing the mesh to the target's size", CommonScale, mesh, params)
    in_the_background(check_ranges, mesh, scale, params, source)
    if args.keep_scale and "tiles" in params:
        found = steps.run("looking for islands no tile holds", misfits, args, params, mesh, scale.uv,
                          target_shapes(params))
        if found:
            raise HostError(misfits_text(args, params, mesh, scale.uv, source, found), NO_SPACE)
    stream = steps.run("streaming the faces", engine_stream, mesh, params, scale.uv)

    box_area = union_area(target_shapes(params)) if "tiles" not in params else 0.0
    engine = args.engine or default_engine()
    run = EngineRun(engine, stream, args, display, box_area, vulkan)
    code = run.run()
    if code != SUCCESS and code != NO_SPACE and not args.verbose:
        for line in run.stderr_lines:
            display.message(f"engine: {line}")
    # A cancel that reaches the engine while it still reads the stream ends
    # it before its first frame.
    if run.frames == 0 and not (run.interrupted and code == CANCELLED):
        display.close()
        raise HostError(f"the engine {engine} sent nothing back ({code_name(code)}): is it the tgrx engine?",
                        EX_SOFTWARE)

    layout = steps.run("applying the transforms", read_layout, mesh, run.out_islands, scale.uv)
    layout.strategy = layout_strategy(args, run.report)

    def arrange():
        layout.invalid_faces = invalid_faces(mesh, run)
        group_stacks(layout, run.report)
        set_aside(mesh, params, layout, aside_gap(args, params, layout))

    in_the_background(arrange)
    written = layout.changed and code in (SUCCESS, NO_SPACE)
    if code == SUCCESS and not written:
        display.close()
        raise HostError(f"the engine {engine} reported SUCCESS but sent no packed island back", EX_SOFTWARE)
    placed, not_packed = run.report.get("placed", 0), run.report.get("non_packed", 0)
    after = run.after
    if written:
        where = None  # the covered fraction, once the mesh is written
    else:
        islands = plural(run.island_count, "island") if run.island_count is not None else "the mesh"
        why = (f"cancelled before the first layout ({code_name(code)})" if run.interrupted else
               failure_text(code, args))
        what = "the packed mesh not written" if layout.invalid_faces else "nothing written"

    def headline() -> str:
        """The summary's first line, with the time up to now."""
        timing = timing_text(run, process_seconds())
        if written:
            return f"{plural(placed, 'island')} packed, {not_packed} not packed; {where}; {timing}; {code_name(code)}"
        return f"{islands} not packed: {why}; {timing}; {what}"

    # What the host says: the headline first; the picture shows the same.
    lines, summary = [], []
    # What is written, whole: said also when a Ctrl-C or a failure ends the rest.
    files = []
    # A file that could not be written: the summary is said before it.
    failed = None
    try:
        if written:
            display.status("writing the packed mesh")
            try:
                with after.whole(files, ("packed mesh", output)):
                    steps.run("writing the OBJ", lambda: write_file(output_file, write_obj(mesh, layout.corner_uv)))
            except HostError as error:
                failed = error
            after.past_the_mesh()
            boxes = target_boxes(params, layout_bounds(layout))
            if "tiles" in params:
                boxes = in_the_background(used_tiles, boxes, mesh, layout)
            covered = steps.run("computing the covered area", covered_area, mesh, layout)
            area = boxes_area(boxes) if "tiles" in params else union_area(boxes)
            fraction = f"{100.0 * covered / area if area > 0 else 0.0:.1f}%"
            if "tiles" in params:
                where = f"{plural(len(boxes), 'tile')} used, {fraction} of {'it' if len(boxes) == 1 else 'them'} covered"
            else:
                where = f"{fraction} of the target covered"
            summary += [headline(), margin_text(args, params, layout)]
            lines.append(summary[0])
            if args.verbose:
                lines.append(summary[1])
            hint = in_the_background(margin_hint, args, params, mesh, layout)
            for note in (hint, untextured_text(mesh)):
                if note:
                    lines.append(note)
                    summary.append(note)
        else:
            after.past_the_mesh()
            summary.append(headline())
            lines.append(summary[0])
            boxes = target_boxes(params, layout_bounds(layout))
        if args.keep_stacks and "stacks" in run.report:
            for note in stacks_text(run.report["stacks"], run.island_count):
                lines.append(note)
                summary.append(note)
        if code == NO_SPACE and not run.interrupted:
            reason = in_the_background(no_space_text, args, params, mesh, source, scale, layout)
            if reason:
                lines.append(reason)
                summary.append(reason)
        if layout.other_faces:
            # Which islands found no place: in the picture, and on request.
            if args.verbose:
                lines.append(islands_text(mesh, source, layout.other_faces, "not packed", layout.other_counts))
            summary.append(islands_text(mesh, Path(source.name), layout.other_faces, "not packed",
                                        layout.other_counts))
        if layout.invalid_faces:
            lines.append(islands_text(mesh, source, layout.invalid_faces, "cannot be packed"))
            summary.append(islands_text(mesh, Path(source.name), layout.invalid_faces, "cannot be packed"))
        if failed is not None:
            # The packed mesh is lost: a picture of it would show what no
            # file holds.
            raise failed
        # What was placed, and where the rest was given.
        if svg_file is not None and (written or layout.invalid_faces or layout.other_faces):
            display.status("drawing the layout")
            summary[0] = headline()
            pictured, picture, labels = in_the_background(picture_of, params, boxes, written, mesh, layout)
            drawing = steps.run("drawing the SVG", svg_picture, mesh, picture, pictured, summary, labels)
            with after.whole(files, ("layout picture", svg)):
                write_file(svg_file, drawing)
        after.all_written()
    except KeyboardInterrupt:
        raise Interrupted(files) from None
    except HostError as error:
        # The files written before the failure are whole: said with it.
        if lines:
            lines[0] = headline()
        error.said = lines + [f"{what}: {path}" for what, path in files]
        error.written = files
        raise
    display.close()
    lines[0] = headline()
    if run.interrupted:
        lines.append("cancelled: " + ("wrote the best layout found so far" if written else "no layout to write"))
    for what, path in files:
        replaced = " (it replaced the file of that name)" if path == svg and svg_replaces else ""
        lines.append(f"{what}: {path}{replaced}")
    for text in lines:
        print(text)
    if args.verbose:
        sys.stderr.write(f"host: its own steps took {sum(steps.times.values()):.2f} s in all\n")
    sys.stdout.flush()
    if after.said():
        raise Interrupted(files, said=True)
    return EX_INTERRUPTED if run.interrupted else code


def picture_of(params: dict, boxes: list, written: bool, mesh: ObjMesh, layout: Layout) -> tuple:
    """(the boxes, the layout, the labels) the picture draws: a long row of
    tiles, or boxes far apart, in rows, each labelled with where it is."""
    if "tiles" in params and written and boxes:
        labels = [(t, f"{t[0]:g}, {t[1]:g}") for t in boxes]
        return box_grid(boxes, labels, mesh, layout) if len(boxes) > 3 else (boxes, layout, labels)
    if "tiles" not in params and far_apart(boxes):
        labels = [(b, f"{b[0]:g}, {b[1]:g} to {b[2]:g}, {b[3]:g}") for b in boxes]
        return box_grid(boxes, labels, mesh, layout)
    return boxes, layout, []


# Why the engine packed nothing, in words, by the return code's name.
FAILURES = {
    "FATAL_ERROR": "the engine failed",
    "NO_SPACE": "no layout holds every island",
    "CANCELLED": "cancelled",
    "INVALID_ISLANDS": "some islands cannot be packed",
    "NO_UVS": "the engine was given no texture coordinates",
    "INVALID_INPUT": "the engine refused its input",
}


def failure_text(code: int, args) -> str:
    name = code_name(code)
    if name == "NO_SIUTABLE_DEVICE":
        # The engine's name for it tells an artist nothing.
        off = [setting["id"] for setting in args.device if not setting["enabled"]]
        if off:
            return (f"no device left to pack with: {', '.join(off)} switched off with --device, and the engine "
                    "has no other that can pack (--list-devices shows them)")
        return "the engine has no device that can pack here (--list-devices shows them)"
    return f"{FAILURES[name]} ({name})" if name in FAILURES else name


def aside_gap(args, params: dict, layout: Layout) -> float:
    """How far apart islands set aside stay: the gap of the packed layout,
    but at least a fiftieth of the target's side, so that they stand apart
    in the picture too."""
    gap, how = final_gap(args, params, layout.strategy)
    if how == "scaled" and layout.scales:
        gap *= float(np.median(layout.scales))
    return max(gap, 0.02 * math.sqrt(target_area(params)))


# The strategies with which the engine searches the islands' scale, and
# keeps the margin as the gap, also in one box.
SCALE_SEARCHING = ("side_to_side_vert", "side_to_side_hori")


def layout_strategy(args, report: dict) -> str:
    """The strategy that made the engine's layout: the one the package's
    report names after a search that tried several, else the one asked."""
    strategy = report.get("strategy", args.strategy or "automatic")
    if strategy not in STRATEGIES:
        raise HostError("the engine package's report names a strategy the host does not know", EX_SOFTWARE)
    return strategy


def several_targets(params: dict) -> bool:
    """Whether the islands go to several boxes or to tiles."""
    return "tiles" in params or len(params.get("boxes", [])) > 1


def final_gap(args, params: dict, strategy: str = None) -> tuple:
    """(the gap between islands in the final layout, how it comes about):
    "pixels" from --pixel-margin; the margin, "kept" by islands that keep
    their size or "searched" with several boxes or tiles or a strategy
    (that of the layout; default: the one asked) of SCALE_SEARCHING,
    where the engine searches the islands' scale and keeps the margin; or
    (the margin, "scaled") in one box, where the engine scales it with the
    layout."""
    if args.pixel_margin:
        return args.pixel_margin / (args.texture_size or DEFAULT_TEXTURE_SIZE), "pixels"
    margin = args.margin if args.margin is not None else DEFAULT_MARGIN
    if args.keep_scale:
        return margin, "kept"
    if several_targets(params) or (strategy or args.strategy) in SCALE_SEARCHING:
        return margin, "searched"
    return margin, "scaled"


def no_space_text(args, params: dict, mesh: ObjMesh, source: Path, scale: CommonScale, layout: Layout):
    """Why islands found no place, where the host can tell, with what to
    change; else None. The engine keeps half the gap between an island and
    the edge of its box, and islands the gap apart each take at least a
    disc the gap wide to themselves."""
    tiles = "tiles" in params
    boxes = target_shapes(params)
    islands = layout.placed_faces + layout.other_faces
    count = len(islands)
    where = "a tile" if tiles else "the box" if len(boxes) == 1 else "any box"
    gap, how = final_gap(args, params, layout.strategy)
    if how != "scaled":
        if how == "pixels":
            asked = f"--pixel-margin {args.pixel_margin} of --texture-size {args.texture_size or DEFAULT_TEXTURE_SIZE}"
            change = "lower --pixel-margin or raise --texture-size"
        else:
            kept = ("with --keep-scale" if how == "kept" else "in the layout with several boxes or tiles"
                    if several_targets(params) else f"in the layout by {layout.strategy}")
            asked, change = f"--margin {gap:g}, kept {kept}", "lower --margin"
        side = max(min(b[2] - b[0], b[3] - b[1]) for b in boxes)
        if gap >= side:
            return (f"why: the gap between islands is {gap:.3g} in the layout ({asked}), {gap / side:.3g} times the "
                    f"side of {where}: with half of it on every side no island fits; {change}")
        room = union_area([b for b in boxes if min(b[2] - b[0], b[3] - b[1]) > gap])
        need = count * math.pi * gap * gap / 4
        if not tiles and need > room:
            return (f"why: {count} islands kept {gap:.3g} apart ({asked}) need at least {need:.3g} of area (a disc "
                    f"that wide each), more than the {room:.3g} of the target; {change}")
    if not (args.keep_scale and count):
        return None
    # What found no place (a stack as a whole) and is larger than every box,
    # or than a tile, at every orientation.
    found = misfits(args, params, mesh, scale.uv, boxes, layout.other_faces)
    if found:
        return "why: " + misfits_text(args, params, mesh, scale.uv, source, found,
                                      [layout.other_counts[m[3]] for m in found])
    if tiles:
        # Tiles never run out: what found no place fits no tile, though by
        # its outline, grown by half the margin, it would.
        counts = layout.other_counts
        return (f"why: {kept_sizes(counts)} and {'fits' if sum(counts) == 1 else 'fit'} no tile: with the margin and "
                f"the rounding to raster rows (1/{params.get('precision', 500)} of a unit) "
                f"{which_one(counts) + ' is' if len(counts) == 1 else 'they are'} as large as a tile at every "
                "orientation the rotation allows; give larger tiles, lower --margin, raise --precision, or leave out "
                "--keep-scale")
    # What the pack needs: each island's own area, where islands that
    # overlap in the input count each.
    total, room = islands_area(mesh, scale.uv[mesh.corner_uv], islands), union_area(boxes)
    if total > room:
        return (f"why: the islands keep their size (--keep-scale) and cover {total:.3g} together, more than the "
                f"{room:.3g} of the target; give a larger target, or leave out --keep-scale")
    return (f"why: the islands keep their size (--keep-scale) and cover {total:.3g} together, "
            f"{100 * total / room:.0f}% of the {room:.3g} of the target: with the margin between them not all "
            "found a place; give a larger target, lower --margin, or leave out --keep-scale")


def untextured_text(mesh: ObjMesh):
    """The faces the host could not pack, having no texture coordinates."""
    count = mesh.plain_faces
    if not count:
        return None
    return f"{count} {'face' if count == 1 else 'faces'} without texture coordinates, left as " + (
        "it is" if count == 1 else "they are")


# The gaps take more than this share of the room the islands need with
# them: the margin, not the islands, fills the target.
MARGIN_DOMINATES = 0.5


def margin_hint(args, params: dict, mesh: ObjMesh, layout: Layout):
    """A hint when the gaps between the packed islands take most of the
    room (islands about as small as the margin), with what to change; else
    None. Each island's room is its bounding box grown by the gap."""
    gap, how = final_gap(args, params, layout.strategy)
    if how == "scaled" and layout.scales:
        gap *= float(np.median(layout.scales))
    if gap <= 0 or not layout.placed_faces:
        return None
    low, high = island_bounds(mesh, layout.corner_uv, layout.placed_faces)
    w, h = (high - low).T
    share = 1.0 - float((w * h).sum()) / float(((w + gap) * (h + gap)).sum())
    if share <= MARGIN_DOMINATES:
        return None
    across = float(np.median(np.sqrt(w * h)))
    change = {
        "pixels": "lower --pixel-margin or raise --texture-size",
        "kept": "lower --margin, which --keep-scale takes in the file's UV units, or leave out --keep-scale",
    }.get(how, "lower --margin")
    ratio = f"{gap / across:.2g} times" if across > 0 else "wider than"
    return (f"hint: the margin takes {100 * share:.0f}% of the room the islands need: the gap between them "
            f"({gap:.3g} in the layout) is {ratio} their typical size ({across:.3g} across), so they cover little "
            f"of the target; {change}")


def timing_text(run: EngineRun, total: float) -> str:
    """The host's whole time so far and the engine's; with a search, when
    the first layout came and how long the search took."""
    engine = run.ended - run.started
    if run.first_layout_at is None:
        return f"{seconds_text(total)} in all, {seconds_text(engine)} in the engine"
    first = run.first_layout_at - run.started
    search = run.ended - run.first_layout_at
    return (f"{seconds_text(total)} in all: first layout after {seconds_text(first)}, then {seconds_text(search)} "
            f"of search ({seconds_text(engine)} in the engine)")


def process_seconds() -> float:
    """How long the host has run: since the launcher's first line, so the
    loading of the modules counts too (Python's own start before it, some
    hundredths of a second, does not)."""
    return time.monotonic() - STARTED


def plural(count: int, noun: str) -> str:
    """"1 island", "2 islands"."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def margin_text(args, params: dict, layout: Layout) -> str:
    """What the margin became in the layout (see --margin)."""
    margin, how = final_gap(args, params, layout.strategy)
    if how == "pixels":
        size = args.texture_size or DEFAULT_TEXTURE_SIZE
        return f"margin: {args.pixel_margin} px of {size} ({margin:.5g} in the layout)"
    if how == "kept":
        return f"margin: {margin:g}, kept in the layout (the islands kept their size)"
    if how == "searched":
        by = "" if several_targets(params) else f" by {layout.strategy}"
        return f"margin: {margin:g}, kept in the layout (the island scale was searched{by})"
    if not layout.scales:
        return f"margin: {margin:g} at the packing scale"
    scale = float(np.median(layout.scales))
    return f"margin: {margin:g} at the packing scale, {margin * scale:.5g} in the layout (island scale {scale:.4g})"


def reopen_closed_output() -> bool:
    """Whether the standard output was closed when the host started. A
    closed standard output or error is opened on /dev/null, so that
    printing never fails and no file the host opens takes their numbers."""
    closed = False
    for fd, name in ((1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
            if getattr(sys, name) is not None:
                continue
        except OSError:
            null = os.open(os.devnull, os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        setattr(sys, name, open(fd, "w", closefd=False))
        closed = closed or fd == 1
    return closed


class Interrupted(KeyboardInterrupt):
    """Ctrl-C once files were written: (what, path) of each, and whether
    they were said already."""

    def __init__(self, written: list, said: bool = False):
        super().__init__()
        self.written = written
        self.said = said


def main(argv=None, startup_interrupts=(), started=None) -> int:
    """The host's run; startup_interrupts: the Ctrl-Cs that came while it
    loaded (pack_obj.py holds them back until here); started: the launcher's
    first moment (time.monotonic()), from which the summary's time counts."""
    global STARTED
    if started is not None:
        STARTED = started
    name = os.path.basename(sys.argv[0])
    display = None
    previous = signal.getsignal(signal.SIGINT)
    try:
        # Ctrl-C from here on ends the host (while the engine runs, cancels it).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if startup_interrupts:
            raise KeyboardInterrupt
        stdout_closed = reopen_closed_output()
        # File names are bytes: printed as they are, whatever the locale.
        for stream in (sys.stdout, sys.stderr):
            if hasattr(stream, "reconfigure"):
                stream.reconfigure(errors="surrogateescape")
        args = parse_args(sys.argv[1:] if argv is None else argv)
        display = Display(args.verbose)
        steps = Steps(display)
        for warning in option_warnings(args):
            print(f"{name}: warning: {warning}", file=sys.stderr)
        status = list_devices(args) if args.list_devices else pack(args, display, steps)
        sys.stdout.flush()
        # The files are written; the summary went nowhere.
        return EX_IOERR if stdout_closed else status
    except BrokenPipeError:
        # Whoever read the standard output stopped reading (| head): the
        # files are written; the rest of the output goes nowhere.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if display is not None:
            display.close()
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EX_IOERR
    except HostError as error:
        # The failure ends the host: what it says of it is said whole.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if display is not None:
            display.close()
        for line in error.said:
            print(line)
        before = " and ".join(f"the {what} {path}" for what, path in error.written)
        print(f"{name}: {error}" + (f" ({before} written before it)" if before else ""), file=sys.stderr)
        return error.status
    except KeyboardInterrupt as interrupt:
        # Outside the engine's run, or a second Ctrl-C after it: what is
        # written stays, whole, and is said, whatever Ctrl-C follows.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if display is not None:
            display.close()
        written = getattr(interrupt, "written", [])
        if not getattr(interrupt, "said", False):
            for what, path in written:
                print(f"{what}: {path}")
        done = f" after writing {' and '.join(f'the {what} {path}' for what, path in written)}" if written else ""
        print(f"{name}: interrupted{done}", file=sys.stderr)
        return EX_INTERRUPTED
    finally:
        signal.signal(signal.SIGINT, previous)

