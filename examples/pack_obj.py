"""Packs the UVs of a Wavefront OBJ file with the tgrx engine.

An example host: it drives the engine as a 3D tool would.

    /usr/bin/python3 examples/pack_obj.py MESH.obj [-o OUT.obj] [--svg OUT.svg] [options]

It reads the file's positions, texture coordinates and faces, streams the
faces that carry texture coordinates to the engine (each corner's 3D vertex id
is its position index, so islands split where the UV layout is cut), runs
operation 1 with the example engine package (examples/example_engine.py) on
the CPU, and writes the OBJ again with the packed texture coordinates, every
other line unchanged. It also draws the packed layout as SVG (the target
boxes, each island filled, islands that did not fit marked in red) and prints
one line: islands, filled fraction of the target, time and the engine's
return code in words.

Exit status: the engine's return code (0 SUCCESS, 2 NO_SPACE, ...);
64 for a bad option, 65 for a malformed OBJ file, 66 for a file that cannot
be read or written, 69 when the engine cannot be started, 70 when its output
cannot be understood.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from obj_uv import ObjError, ObjMesh, read_obj, write_obj  # noqa: E402
from tgrx_host import ERROR, ISLANDS, JSON, LOG, OUT_ISLANDS, WARNING, EngineInput, Face, decode_frames  # noqa: E402

RET_CODES = [
    "SUCCESS",
    "FATAL_ERROR",
    "NO_SPACE",
    "CANCELLED",
    "INVALID_ISLANDS",
    "NO_SIUTABLE_DEVICE",
    "NO_UVS",
    "INVALID_INPUT",
    "WARNING",
]
EX_USAGE, EX_DATAERR, EX_NOINPUT, EX_UNAVAILABLE, EX_SOFTWARE = 64, 65, 66, 69, 70
# Island flags the example engine package sets on what it sends back.
OUTSIDE_TARGET_BOX = 2
STRATEGIES = ["automatic", "side_to_side_vert", "side_to_side_hori", "square"]


class HostError(Exception):
    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


def code_name(code: int) -> str:
    return RET_CODES[code] if 0 <= code < len(RET_CODES) else f"exit status {code}"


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
    parser.add_argument("mesh", help="the OBJ file to pack")
    parser.add_argument("-o", "--output", help="packed OBJ file (default: MESH_packed.obj beside the input)")
    parser.add_argument("--svg", help="picture of the packed layout (default: the output with .svg)")
    parser.add_argument("--engine", help="the engine executable (default: $TGRX_ENGINE or build/engine/engine)")
    target = parser.add_mutually_exclusive_group()
    target.add_argument(
        "--box",
        nargs=4,
        type=float,
        action="append",
        metavar=("U0", "V0", "U1", "V1"),
        help="a target box; repeat for several (default: the unit square)",
    )
    target.add_argument(
        "--tiles",
        nargs=6,
        type=float,
        metavar=("U0", "V0", "U1", "V1", "STEP_X", "STEP_Y"),
        help="an endless row of tiles: the first tile and the integer step from one tile to the next",
    )
    parser.add_argument("--margin", type=float, help="space between islands, UV units (0 to 0.2; default 0.003)")
    parser.add_argument("--precision", type=int, help="raster rows per UV unit (10 to 10000; default 500)")
    parser.add_argument("--pixel-margin", type=int, help="margin in texture pixels (0 to 256; default 0)")
    parser.add_argument("--texture-size", type=int, help="texture size the pixel margin refers to (default 1024)")
    parser.add_argument("--rotation-step", type=int, help="rotation step in degrees, 0 for none (default 90)")
    parser.add_argument("--no-flipping", action="store_true", help="never mirror islands")
    parser.add_argument("--strategy", choices=STRATEGIES, help="how islands fill the box (default automatic)")
    parser.add_argument(
        "--search-time", type=int, help="seconds of heuristic search for a better layout, 1 or more (default: none)"
    )
    parser.add_argument("--threads", type=int, help="threads the engine packs with (default: all)")
    parser.add_argument(
        "--device",
        type=device_setting,
        action="append",
        default=[],
        metavar="ID=on|off",
        help="switch a packing device on or off (the CPU is 'cpu')",
    )
    parser.add_argument("-v", "--verbose", action="store_true", help="print the engine's log lines")
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 0:
        parser.error("--threads must not be negative")
    # The engine takes 0 as a search without end, which only a host that can
    # cancel the operation may ask for; this one waits for the engine to end.
    if args.search_time is not None and args.search_time < 1:
        parser.error("--search-time must be at least 1")
    if args.tiles is not None and not all(float(s).is_integer() for s in args.tiles[4:]):
        parser.error("--tiles: the steps must be integers")
    return args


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
    if args.no_flipping:
        params["flipping"] = False
    if args.box:
        params["boxes"] = [list(box) for box in args.box]
    if args.tiles:
        params["tiles"] = {"box": list(args.tiles[:4]), "step": [int(args.tiles[4]), int(args.tiles[5])]}
    return params


# ---------------------------------------------------------------- engine


def engine_stream(mesh: ObjMesh, params: dict) -> EngineInput:
    """The input stream of the mesh's UV faces: face ids are their order
    among the UV faces, vertex ids the position indices, one face group."""
    faces = []
    for index, face in enumerate(mesh.uv_faces):
        uvs = [(mesh.uvs[c.uv].u, mesh.uvs[c.uv].v) for c in face.corners]
        positions = [mesh.positions[c.position] for c in face.corners]
        faces.append(Face(index, uvs, [c.position for c in face.corners], local=positions, world=positions))
    return EngineInput(
        params=json.dumps(params), faces=faces, face_values=[0] * len(faces), groups=["mesh"]
    )


def default_engine() -> str:
    return os.environ.get("TGRX_ENGINE") or str(ROOT / "build" / "engine" / "engine")


def run_engine(engine: str, stream: bytes, threads, verbose: bool):
    """Runs operation 1 with packing on; returns (exit code, frames)."""
    command = [engine, "-o", "1", "-E", "-p"]
    if threads is not None:
        command += ["-t", str(threads)]
    try:
        # "fin" after the stream: the host has read everything once the engine ends.
        proc = subprocess.run(command, input=stream + b"fin", capture_output=True)
    except OSError as error:
        raise HostError(f"cannot start the engine {engine}: {error.strerror}", EX_UNAVAILABLE)
    if proc.stderr and verbose:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
    try:
        frames = decode_frames(proc.stdout)
    except (AssertionError, ValueError, IndexError, struct.error):
        raise HostError("the engine's output could not be read", EX_SOFTWARE)
    return proc.returncode, frames


def read_results(mesh: ObjMesh, frames: list, verbose: bool):
    """The new UVs per UV face, the faces of non-packed islands, and the
    package's report."""
    new_uvs = {}
    not_packed = set()
    report = {}
    for frame in frames:
        body = frame.body
        if frame.type == LOG and (verbose or body["type"] in (WARNING, ERROR)):
            sys.stderr.write(f"engine: {body['text']}\n")
        elif frame.type == JSON:
            try:
                report = json.loads(body["text"])
            except ValueError:
                raise HostError("the engine package's report is not JSON", EX_SOFTWARE)
        elif frame.type == OUT_ISLANDS and "vertices" in body:
            flags = body.get("flags", [0] * len(body["ids"]))
            for island, flag in zip(body["vertices"], flags):
                uvs = iter(island["uvs"])
                for face in island["faces"]:
                    if not 0 <= face < len(mesh.uv_faces):
                        raise HostError(f"the engine sent back face {face}, which is not a UV face", EX_SOFTWARE)
                    corners = len(mesh.uv_faces[face].corners)
                    face_uvs = [next(uvs, None) for _ in range(corners)]
                    if None in face_uvs:
                        raise HostError("the engine sent back too few corners", EX_SOFTWARE)
                    if flag & OUTSIDE_TARGET_BOX:
                        not_packed.add(face)
                    else:
                        new_uvs[face] = face_uvs
    return new_uvs, not_packed, report


# ---------------------------------------------------------------- picture and summary


def polygon_area(points) -> float:
    return 0.5 * abs(
        sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(points, points[1:] + points[:1]))
    )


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


def face_polygons(mesh: ObjMesh, new_uvs: dict):
    for index, face in enumerate(mesh.uv_faces):
        if index in new_uvs:
            yield index, [tuple(uv) for uv in new_uvs[index]]
        else:
            yield index, [(mesh.uvs[c.uv].u, mesh.uvs[c.uv].v) for c in face.corners]


def islands_of(frames: list) -> dict:
    """Face index -> island number, from the Islands message."""
    owner = {}
    for frame in frames:
        if frame.type == ISLANDS:
            for island, faces in enumerate(frame.body["faces"]):
                for face in faces:
                    owner[face] = island
    return owner


def write_svg(path: Path, mesh: ObjMesh, new_uvs: dict, not_packed: set, owner: dict, params: dict):
    polygons = list(face_polygons(mesh, new_uvs))
    us = [u for _, poly in polygons for u, _ in poly] or [0.0]
    vs = [v for _, poly in polygons for _, v in poly] or [0.0]
    layout = (min(us), min(vs), max(us), max(vs))
    boxes = target_boxes(params, layout)
    lo_u = min([layout[0]] + [b[0] for b in boxes])
    lo_v = min([layout[1]] + [b[1] for b in boxes])
    hi_u = max([layout[2]] + [b[2] for b in boxes])
    hi_v = max([layout[3]] + [b[3] for b in boxes])
    span = max(hi_u - lo_u, hi_v - lo_v, 1e-9)
    size, pad = 800.0, 20.0
    scale = (size - 2 * pad) / span

    def xy(u, v):
        return f"{pad + (u - lo_u) * scale:.2f},{pad + (hi_v - v) * scale:.2f}"

    width = 2 * pad + (hi_u - lo_u) * scale
    height = 2 * pad + (hi_v - lo_v) * scale
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.2f} {height:.2f}">',
        f'<rect width="{width:.2f}" height="{height:.2f}" fill="white"/>',
    ]
    for u0, v0, u1, v1 in boxes:
        out.append(
            f'<polygon points="{xy(u0, v0)} {xy(u1, v0)} {xy(u1, v1)} {xy(u0, v1)}" '
            'fill="#f4f4f4" stroke="#333" stroke-width="1.5"/>'
        )
    islands = sorted(set(owner.values())) or [0]
    for index, poly in polygons:
        island = owner.get(index, 0)
        points = " ".join(xy(u, v) for u, v in poly)
        if index in not_packed:
            out.append(f'<polygon points="{points}" fill="#ff000040" stroke="red" stroke-width="1.5" '
                       'stroke-dasharray="4 3"/>')
        else:
            hue = (islands.index(island) * 137.508) % 360
            out.append(f'<polygon points="{points}" fill="hsl({hue:.0f},60%,60%)" stroke="hsl({hue:.0f},60%,35%)" '
                       'stroke-width="0.5"/>')
    out.append("</svg>")
    path.write_text("\n".join(out) + "\n")
    return boxes


def filled_fraction(mesh: ObjMesh, new_uvs: dict, boxes: list) -> float:
    area = sum((b[2] - b[0]) * (b[3] - b[1]) for b in boxes)
    placed = sum(polygon_area([tuple(uv) for uv in uvs]) for uvs in new_uvs.values())
    return placed / area if area > 0 else 0.0


# ---------------------------------------------------------------- main


def pack(args: argparse.Namespace) -> int:
    source = Path(args.mesh)
    output = Path(args.output) if args.output else source.with_name(source.stem + "_packed.obj")
    svg = Path(args.svg) if args.svg else output.with_suffix(".svg")
    try:
        data = source.read_bytes()
    except OSError as error:
        raise HostError(f"cannot read {source}: {error.strerror}", EX_NOINPUT)
    try:
        mesh = read_obj(data)
    except ObjError as error:
        raise HostError(f"{source}: {error}", EX_DATAERR)
    if not mesh.uv_faces:
        raise HostError(f"{source}: no face has texture coordinates", EX_DATAERR)

    params = package_params(args)
    params["__engine_package_path"] = str(HERE / "example_engine.py")
    params["__sys_path"] = []
    params["__device_settings"] = args.device
    stream = engine_stream(mesh, params).encode()
    started = time.monotonic()
    code, frames = run_engine(args.engine or default_engine(), stream, args.threads, args.verbose)
    seconds = time.monotonic() - started
    new_uvs, not_packed, report = read_results(mesh, frames, args.verbose)

    try:
        if new_uvs:
            output.write_bytes(write_obj(mesh, new_uvs))
        boxes = write_svg(svg, mesh, new_uvs, not_packed, islands_of(frames), params)
    except OSError as error:
        raise HostError(f"cannot write {error.filename}: {error.strerror}", EX_NOINPUT)

    print(
        f"{report.get('placed', 0)} islands packed, {report.get('non_packed', 0)} not packed; "
        f"{100.0 * filled_fraction(mesh, new_uvs, boxes):.1f}% of the target filled; "
        f"{seconds:.2f} s; {code_name(code)}"
    )
    if new_uvs:
        print(f"packed mesh: {output}")
    print(f"layout picture: {svg}")
    return code


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return pack(args)
    except HostError as error:
        print(f"{os.path.basename(sys.argv[0])}: {error}", file=sys.stderr)
        return error.status


if __name__ == "__main__":
    sys.exit(main())
