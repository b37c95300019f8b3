"""python3 -m fieldtools movie|picture ...: the drawing functions from a shell."""

import sys

from .binary import load_series
from .pictures import _listed_snapshots, draw_snapshots, movie


def _main(argv):
    """python3 -m fieldtools movie|picture ...: the drawing functions from a shell."""
    import argparse

    parser = argparse.ArgumentParser(prog="python3 -m fieldtools")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, what in (("movie", "a movie of the snapshots of vort.dat"),
                       ("picture", "one PNG picture of snapshot N of vort.dat")):
        command = commands.add_parser(name, help=what, description=what)
        command.add_argument("vort", help="the series, vort.dat")
        if name == "picture":
            command.add_argument("number", type=int, help="the snapshot, from 1")
        command.add_argument("out", nargs="?", help="the file to write")
        command.add_argument("--times", help="draw the snapshots listed in this vort_times.dat")
        command.add_argument("--every", type=int, default=1, help="draw every Nth snapshot")
        command.add_argument("--lo", type=float, help="the least value of the colour range")
        command.add_argument("--hi", type=float, help="the greatest value of the colour range")
        command.add_argument("--scale", choices=("diverging", "sequential"))
        command.add_argument("--quantity", default="vorticity", help="the colour box's label")
        command.add_argument("--size", type=int, help="the largest width in pixels: a whole "
                             "number of pixels a cell, at least one (the default)")
        if name == "movie":
            command.add_argument("--fps", type=float, default=5, help="frames a second")
    args = parser.parse_args(argv)
    drawing = dict(lo=args.lo, hi=args.hi, scale=args.scale, quantity=args.quantity,
                   size=args.size)
    if args.command == "picture":
        out = args.out or f"snapshot_{args.number:05d}.png"
        print(draw_snapshots(args.vort, out, [args.number], workers=1, **drawing)[0])
        return
    if args.times:
        snapshots = _listed_snapshots(args.times)[:: args.every]
    else:
        snapshots = list(range(1, len(load_series(args.vort).times) + 1, args.every))
    print(movie(args.vort, args.out, snapshots, fps=args.fps, **drawing))


if __name__ == "__main__":
    _main(sys.argv[1:])
