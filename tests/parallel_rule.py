"""No oneTBB algorithm in the engine's sources outside foundation/parallel.hpp.

Every parallel algorithm of the engine runs isolated, through the functions
of foundation/parallel.hpp, so that a thread waiting for one while it holds
a lock never takes up a task that wants the same lock (see that header). A
oneTBB algorithm called directly anywhere else fails this check, which
names the file and line. One file may call oneTBB itself, for a reason
given below.

Usage: parallel_rule.py SOURCE_ROOT
"""

import re
import sys
from pathlib import Path

LAYERS = ("foundation", "island", "algorithms", "pack", "placement", "device", "engine")
SUFFIXES = {".cpp", ".hpp", ".h", ".cu", ".cuh"}

ALLOWED = {
    # The wrappers themselves.
    "foundation/parallel.hpp",
    # A balanced union tree: one isolation around the whole tree, inside
    # which its nodes, which take no lock, wait without one of their own.
    "foundation/tree_union.cpp",
}

# A oneTBB algorithm (qualified or not), a task group (not its context),
# a flow graph.
ALGORITHM = re.compile(
    r"(?<![\w.>])(?:(?:oneapi::)?tbb::)?"
    r"(?:parallel_(?:for|for_each|invoke|sort|reduce|deterministic_reduce|scan|pipeline)\s*[(<]"
    r"|task_group\b(?!_context)|flow::graph\b)"
)
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|^\s*#\s*include[^\n]*', re.S | re.M)


def violations(text):
    """Lines (1-based) that call a oneTBB algorithm outside comments and texts."""
    code = COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    return [code.count("\n", 0, m.start()) + 1 for m in ALGORITHM.finditer(code)]


def self_check():
    """The pattern finds what it must and nothing else."""
    found = {
        "tbb::parallel_for(range, body);": True,
        "oneapi::tbb::parallel_sort(a.begin(), a.end());": True,
        "parallel_invoke([&] {}, [&] {});": True,
        "oneapi::tbb::parallel_reduce<int>(r, 0, f, g);": True,
        "tbb::task_group group;": True,
        "oneapi::tbb::flow::graph g;": True,
        "parallelFor(range, body);": False,
        "tbb::task_group_context context;": False,
        "// tbb::parallel_for(range, body);": False,
        'char const* text = "parallel_for(";': False,
        "/* parallel_sort(a, b) */ int x;": False,
        "m_Arena.enqueue(task);": False,
        "#include <oneapi/tbb/task_group.h>": False,
    }
    for line, expected in found.items():
        if bool(violations(line)) != expected:
            raise AssertionError(f"the rule's pattern {'misses' if expected else 'flags'}: {line}")


def main(root):
    self_check()
    found = []
    for layer in LAYERS:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            if relative in ALLOWED:
                continue
            for line in violations(path.read_text(encoding="utf-8", errors="replace")):
                found.append(f"{relative}:{line}")
    if found:
        print("oneTBB algorithms called outside foundation/parallel.hpp (use parallelFor, parallelInvoke,")
        print("parallelSort, which run them isolated):")
        for place in found:
            print("  " + place)
        return 1
    print("every parallel algorithm of the engine runs through foundation/parallel.hpp")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))
