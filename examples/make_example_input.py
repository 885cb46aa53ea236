"""Writes the input stream of a small example mesh, as a host would send it
for operation 1: the UV faces of a box unwrapped into three pieces.

    /usr/bin/python3 examples/make_example_input.py OUT [--inconsistent]
        [--engine-package PATH]

- group "sides": a strip of four quads sharing their edges (one island);
- group "caps": the top and bottom quads, apart from each other (two
  islands), the top one selected in the host;
- an integer island parameter "texel_group" (label "Texel group") with one
  value per island; with --inconsistent the strip's last quad carries another
  value, and the engine reports the strip instead of going on;
- JSON parameters naming the engine package to run (--engine-package).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tgrx_protocol import EngineInput, Face, IntParam  # noqa: E402

GROUP_SIDES, GROUP_CAPS = 0, 1
SELECTED = 1


def quad(face_id: int, x: float, y: float, vert_ids: list) -> Face:
    """A UV quad of side 1/8, counter-clockwise from its lower left corner.
    Binary fractions keep shared corners bit-identical, as a host's are."""
    size = 0.125
    uvs = [(x, y), (x + size, y), (x + size, y + size), (x, y + size)]
    return Face(face_id, uvs, vert_ids)


def box(inconsistent: bool, engine_package: str = "") -> EngineInput:
    # 3D vertices of the box: 0-3 around the bottom, 4-7 around the top.
    sides = [quad(100 + i, 0.125 * (i + 1), 0.125, [i, (i + 1) % 4, 4 + (i + 1) % 4, 4 + i]) for i in range(4)]
    # The strip's seam: the last quad's right edge repeats 3D vertices 0 and 4
    # at other UVs, so it stays open there.
    top = quad(104, 0.125, 0.5, [4, 5, 6, 7])
    bottom = quad(105, 0.5, 0.5, [3, 2, 1, 0])
    faces = sides + [top, bottom]
    values = [GROUP_SIDES << 16] * 4 + [(GROUP_CAPS << 16) | SELECTED, GROUP_CAPS << 16]
    texel_group = [1, 1, 1, 2 if inconsistent else 1, 3, 3]
    params = {"example": True, "__sys_path": [], "__device_settings": []}
    if engine_package:
        params["__engine_package_path"] = os.path.abspath(engine_package)
    return EngineInput(
        params=json.dumps(params),
        faces=faces,
        face_values=values,
        groups=["sides", "caps"],
        int_params=[IntParam("texel_group", "Texel group", 0, 0, texel_group, minimum=0, maximum=100)],
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="file to write the input stream to")
    parser.add_argument("--inconsistent", action="store_true", help="give the strip two parameter values")
    parser.add_argument("--engine-package", default="", help="the engine package to name in the parameters")
    args = parser.parse_args()
    with open(args.out, "wb") as out:
        out.write(box(args.inconsistent, args.engine_package).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
