"""Packs the UVs of a Wavefront OBJ file with the tgrx engine.

    /usr/bin/python3 examples/pack_obj.py MESH.obj [-o OUT.obj] [--svg OUT.svg] [options]

The example host itself is the module obj_host beside this file; --help
lists its options.
"""

if __name__ == "__main__":
    # First of all, a Ctrl-C waits until the host has loaded: Python
    # compiles a script whole before it runs its first line, so the host's
    # code lives in a module (compiled once and cached) and this file stays
    # small. The C module: signal.py would first load enum, and a Ctrl-C
    # meanwhile would end in a traceback.
    from _signal import SIG_IGN, SIGINT, signal as set_handler

    STARTUP_INTERRUPTS = []
    set_handler(SIGINT, lambda signum, frame: STARTUP_INTERRUPTS.append(signum))
    # The summary's whole time counts from here: a process's own start
    # time would also count whatever ran in it before an exec (a set-up
    # script that builds, then execs the host).
    from time import monotonic

    STARTED = monotonic()

    import os
    import sys

    # Also when started with -I, which leaves this folder out of the path.
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

    import obj_host

    try:
        status = obj_host.main(startup_interrupts=STARTUP_INTERRUPTS, started=STARTED)
    finally:
        # Ignored to the very end: as Python ends it puts back the default
        # action of a signal whose handler is a Python function, and a
        # Ctrl-C then would kill the host instead of letting it end with the
        # status it chose.
        set_handler(SIGINT, SIG_IGN)
    sys.exit(status)
