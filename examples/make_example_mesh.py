"""Writes the example mesh that the example host packs: a small scene in
Wavefront OBJ whose UV layout is deliberately untidy (islands overlapping
each other and lying outside the unit square, at different scales, one of
them turned), so that packing visibly changes it.

    /usr/bin/python3 examples/make_example_mesh.py [OUT]   (default: examples/example_mesh.obj)

The scene:
- a cube whose six sides are six islands (corners as v/vt/vn, with normals);
- a cylinder of twelve segments: its side is one strip island, cut along a
  seam where the strip's two ends meet in 3D; its two caps are 12-gons;
- an L-shaped island of three quads sharing their edges;
- a turned quad (its UVs rotated by 30 degrees);
- a ground quad without texture coordinates, which packing leaves alone.
Every file this writes is the same: the numbers are fixed, rounded to six
decimals.
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Writer:
    def __init__(self):
        self.lines = []
        self.positions = 0
        self.uvs = 0
        self.normals = 0

    def text(self, line: str):
        self.lines.append(line)

    def v(self, x, y, z) -> int:
        self.lines.append(f"v {x:.6f} {y:.6f} {z:.6f}")
        self.positions += 1
        return self.positions

    def vt(self, u, v) -> int:
        self.lines.append(f"vt {u:.6f} {v:.6f}")
        self.uvs += 1
        return self.uvs

    def vn(self, x, y, z) -> int:
        self.lines.append(f"vn {x:.6f} {y:.6f} {z:.6f}")
        self.normals += 1
        return self.normals

    def f(self, corners):
        words = []
        for corner in corners:
            words.append("/".join("" if c is None else str(c) for c in corner).rstrip("/"))
        self.lines.append("f " + " ".join(words))


def cube(w: Writer):
    w.text("o cube")
    w.text("g cube")
    p = [w.v(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)]  # index = x + 2y + 4z
    sides = [
        ((0, 0, -1), [0, 2, 3, 1]),
        ((0, 0, 1), [4, 5, 7, 6]),
        ((0, -1, 0), [0, 1, 5, 4]),
        ((0, 1, 0), [2, 6, 7, 3]),
        ((-1, 0, 0), [0, 4, 6, 2]),
        ((1, 0, 0), [1, 3, 7, 5]),
    ]
    # Each side its own island, scattered and overlapping, some outside [0, 1].
    origins = [(0.1, 0.1), (0.25, 0.2), (0.9, 0.8), (1.1, 0.3), (-0.2, 0.6), (0.5, 1.05)]
    size = 0.3
    w.text("usemtl cube_material")
    w.text("s off")
    for (normal, corners), (u0, v0) in zip(sides, origins):
        n = w.vn(*normal)
        square = [(u0, v0), (u0 + size, v0), (u0 + size, v0 + size), (u0, v0 + size)]
        t = [w.vt(u, v) for u, v in square]
        w.f([(p[c], t[i], n) for i, c in enumerate(corners)])


def cylinder(w: Writer, segments: int = 12):
    w.text("o cylinder")
    w.text("g cylinder")
    radius, height, x0 = 0.5, 1.5, 3.0
    bottom, top = [], []
    for i in range(segments):
        a = 2 * math.pi * i / segments
        bottom.append(w.v(x0 + radius * math.cos(a), radius * math.sin(a), 0.0))
    for i in range(segments):
        a = 2 * math.pi * i / segments
        top.append(w.v(x0 + radius * math.cos(a), radius * math.sin(a), height))
    # The side: a strip of segments + 1 columns of UVs; the last column
    # repeats the first 3D vertices at other UVs, which is the seam.
    strip_u, strip_v, strip_w, strip_h = 0.2, -0.3, 1.2, 0.35
    low = [w.vt(strip_u + strip_w * i / segments, strip_v) for i in range(segments + 1)]
    high = [w.vt(strip_u + strip_w * i / segments, strip_v + strip_h) for i in range(segments + 1)]
    w.text("s 1")
    for i in range(segments):
        j = (i + 1) % segments
        w.f([(bottom[i], low[i]), (bottom[j], low[i + 1]), (top[j], high[i + 1]), (top[i], high[i])])
    # The caps: one 12-gon each.
    w.text("s off")
    for ring, centre, reverse in ((bottom, (0.35, 0.45), True), (top, (0.6, 0.55), False)):
        order = list(range(segments))
        if reverse:
            order.reverse()
        uvs = {}
        for i in order:
            # The bottom is seen from below: mirrored, so that its UVs too
            # run counter-clockwise.
            a = 2 * math.pi * i / segments * (-1 if reverse else 1)
            uvs[i] = w.vt(centre[0] + 0.2 * math.cos(a), centre[1] + 0.2 * math.sin(a))
        w.f([(ring[i], uvs[i]) for i in order])


def l_shape(w: Writer):
    w.text("o bracket")
    p = {}
    for x in range(3):
        for y in range(3):
            p[(x, y)] = w.v(5.0 + x * 0.5, y * 0.5, 0.0)
    t = {}
    for x in range(3):
        for y in range(3):
            t[(x, y)] = w.vt(0.7 + x * 0.15, -0.1 + y * 0.15)
    # Three quads of an L: (0,0), (1,0), (0,1).
    for x, y in ((0, 0), (1, 0), (0, 1)):
        cells = [(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)]
        w.f([(p[c], t[c]) for c in cells])


def turned_quad(w: Writer):
    w.text("o plate")
    corners = [(0, 0), (0.4, 0), (0.4, 0.2), (0, 0.2)]
    p = [w.v(7.0 + x, y, 0.0) for x, y in corners]
    a = math.radians(30)
    t = [w.vt(0.3 + x * math.cos(a) - y * math.sin(a), 0.7 + x * math.sin(a) + y * math.cos(a)) for x, y in corners]
    w.f(list(zip(p, t)))


def ground(w: Writer):
    w.text("o ground")
    w.text("# No texture coordinates: the packer leaves this face alone.")
    p = [w.v(x, y, -0.1) for x, y in ((-1, -1), (9, -1), (9, 3), (-1, 3))]
    w.f([(i,) for i in p])


def mesh_text() -> str:
    w = Writer()
    w.text("# Example mesh of the tgrx UV packing engine, written by examples/make_example_mesh.py")
    cube(w)
    cylinder(w)
    l_shape(w)
    turned_quad(w)
    ground(w)
    return "\n".join(w.lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default=os.path.join(HERE, "example_mesh.obj"),
                        help="the OBJ file to write (default: examples/example_mesh.obj)")
    out = parser.parse_args().out
    with open(out, "w", newline="\n") as f:
        f.write(mesh_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
