"""python3 -m fieldtools movie|picture|netcdf|stats ...: the loader's drawing,
NetCDF and statistics functions from a shell.

This module only reads the arguments, checks them against the files, and turns
a mistake of the user's (a missing file, a snapshot the series does not hold,
an argument of the wrong form) into one line on standard error, as the
programs do: "fieldtools: OPERATION FILE: reason", with exit status 2 for the
arguments and 1 for the files. A traceback is a fault of the program. SIGINT,
SIGTERM and SIGHUP (those not ignored at its start) end a command by the signal
itself, as the default action would (a shell shows status 128 + the signal's
number: 130 for Ctrl-C), once its workers and ffmpeg have ended and the
temporary file of what it was writing is removed (_ending); the files it writes
appear under their names only whole.
"""

import argparse
import math
import os
import shutil
import signal
import subprocess
import sys
import warnings

from . import _ending, _outputs
from ._errors import FieldFileError, PartialRecordWarning
from . import __version__
from ._threads import one_thread_each

_PROG = "fieldtools" if os.path.basename(sys.argv[0]) == "fieldtools" else "python3 -m fieldtools"


class _Mistake(Exception):
    """A mistake of the user's: the line to print after "fieldtools: ", and the status."""

    def __init__(self, text, status=1, at_once=False):
        super().__init__(text)
        self.status = status
        self.at_once = at_once


def _note(message, category, filename, lineno, file=None, line=None):
    """A warning as one line, as the programs write a note."""
    print(f"fieldtools: note: {message}", file=sys.stderr)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        command = self.prog[len(_PROG):].strip()
        raise _Mistake(f"{command + ': ' if command else ''}{message} "
                       f"({self.prog} --help)", status=2)


def _positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0 or not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a number above 0")
        return value

    parse.__name__ = kind.__name__
    return parse


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def _parser():
    parser = _Parser(prog=_PROG, description="Pictures, movies and NetCDF files of a run.")
    parser.add_argument("--version", action="version", version=f"fieldtools {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="command")
    for name, what in (("movie", "a movie of the snapshots of vort.dat"),
                       ("picture", "one PNG picture of snapshot N of vort.dat")):
        command = commands.add_parser(name, help=what, description=what)
        command.add_argument("vort", help="the series, vort.dat")
        if name == "picture":
            command.add_argument("number", type=int, help="the snapshot, from 1")
        command.add_argument("out", nargs="?", help="the file to write")
        if name == "movie":
            command.add_argument("--times", help="draw the snapshots listed in this vort_times.dat")
            command.add_argument("--every", type=_positive(int), default=1,
                                 help="draw every Nth snapshot (of those listed)")
        command.add_argument("--lo", type=_finite, help="the least value of the colour range")
        command.add_argument("--hi", type=_finite, help="the greatest value of the colour range")
        command.add_argument("--scale", choices=("diverging", "sequential"))
        command.add_argument("--quantity", default="vorticity", help="the colour box's label")
        command.add_argument("--size", type=_positive(int),
                             help="the largest width in pixels: as many pixels a cell as fit, "
                             "at least one (the default, 1300 pixels wide)")
        if name == "movie":
            command.add_argument("--fps", type=_positive(float), default=5, help="frames a second")
    what = "vort.dat or avgs.dat as a NetCDF-4 file"
    command = commands.add_parser("netcdf", help=what, description=what)
    command.add_argument("file", help="vort.dat or avgs.dat")
    command.add_argument("out", nargs="?", help="the file to write; FILE's name with .nc by default")
    command.add_argument("--kind", choices=("series", "averages"),
                         help="what the file is, for a name other than vort.dat and avgs.dat")
    what = "the statistics of each record of vort.dat, a table for gnuplot on standard output"
    command = commands.add_parser("stats", help=what, description=what + ": record time min "
                                  "max mean rms i j")
    command.add_argument("vort", help="the series, vort.dat")
    command.add_argument("--plot", metavar="PNG", help="also draw them against time to this PNG")
    return parser


def _needs(what, module, debian, pip):
    try:
        return __import__(module)
    except ImportError:
        raise _Mistake(f"{what}: needs the Python module {module}, which is not installed: "
                       f"install {debian} (Debian), or pip install {pip}") from None


def _read_series(path):
    """The times of the series, or the mistake of a file that is missing or not one."""
    from .binary import _series_times

    try:
        times = _series_times(path)
    except OSError as e:
        raise _Mistake(f"open {path}: {e.strerror}") from None
    except FieldFileError as e:
        raise _file_mistake(path, e) from None
    # A partial last record is noted once, here; the drawing reads the series
    # again, in every worker.
    warnings.filterwarnings("ignore", category=PartialRecordWarning)
    return times


def _file_mistake(name, e):
    """The mistake of a FieldFileError, naming the file as the user did."""
    where = name if e.line is None else f"{name}: line {e.line}"
    return _Mistake(f"read {where}: {e.reason}")


def _check_snapshots(operation, path, count, numbers, listed_in=None):
    """Each snapshot of numbers, or the mistake of one that the series does not hold."""
    holds = ("holds no record" if count == 0 else
             "holds 1 record: snapshot 1" if count == 1 else
             f"holds {count} records: snapshots 1 to {count}")
    if not numbers:
        raise _Mistake(f"{operation} {path}: no snapshot to draw: "
                       + (f"{listed_in} lists none" if listed_in else f"{path} {holds}"))
    for n in numbers:
        if not 1 <= n <= count:
            asked = f"{listed_in} lists snapshot {n}" if listed_in else f"snapshot {n} was asked for"
            counted = " (snapshots count from 1)" if n < 1 else ""
            raise _Mistake(f"{operation} {path}: {path} {holds}, and {asked}{counted}",
                           status=1 if listed_in else 2)


def _refuse_clashes(operation, inputs, outputs):
    """The mistake of an output that is a folder, a device, an input or another
    output, found before anything is written."""
    for output in outputs:
        reason = _outputs.unfit(output)
        if reason:
            raise _Mistake(reason)
    reason = _outputs.clash(inputs, outputs)
    if reason:
        raise _Mistake(f"{operation}: {reason}")


def _picture(args, drawing):
    from .pictures import draw_snapshots

    times = _read_series(args.vort)
    _check_snapshots("picture", args.vort, len(times), [args.number])
    out = args.out or f"snapshot_{args.number:05d}.png"
    # A name without an extension is a PNG's, unless a folder or a device has it.
    if not os.path.splitext(out)[1] and (os.path.isfile(out) or not os.path.exists(out)):
        out += ".png"
    _refuse_clashes(f"picture {args.vort}", [args.vort], [out, _outputs.STANDARD_OUTPUT])
    _needs(f"picture {out}", "matplotlib", "python3-matplotlib", "matplotlib")
    _needs(f"picture {out}", "PIL", "python3-pil", "Pillow")
    from .pictures import _Bound, _NothingFinite, _picture_format

    try:
        _picture_format(out)
    except ValueError as e:
        raise _Mistake(f"picture {out}: {e}", status=2) from None
    # draw_snapshots writes it under a temporary name beside out, renamed once whole.
    try:
        draw_snapshots(args.vort, out, [args.number], workers=1, **drawing)
    except OSError as e:
        raise _Mistake(_outputs.failure(e, out, [args.vort])) from None
    except (_Bound, _NothingFinite) as e:
        raise _drawing_mistake(e, f"picture {out}", f"snapshot {args.number}") from None
    return out


def _drawing_mistake(e, operation, drawn):
    """The mistake of an argument out of bounds, or of nothing finite to draw."""
    from .pictures import _Bound

    if isinstance(e, _Bound):
        largest = "" if e.largest is None else f": at most --{e.what} {e.largest}"
        value = e.value if isinstance(e.value, int) else f"{e.value:g}"
        return _Mistake(f"{operation}: --{e.what} {value}: {e.why}{largest}", status=2)
    return _Mistake(f"{operation}: no value of {drawn} is a finite number: give the colour "
                    "range with --lo and --hi")


def _movie(args, drawing):
    from .pictures import _Bound, _NothingFinite, _Unfinished, _listed_snapshots, movie

    times = _read_series(args.vort)
    if args.times:
        try:
            listed = _listed_snapshots(args.times)
        except OSError as e:
            raise _Mistake(f"open {args.times}: {e.strerror}") from None
        except FieldFileError as e:
            raise _file_mistake(args.times, e) from None
        snapshots = listed[:: args.every]
    else:
        snapshots = list(range(1, len(times) + 1, args.every))
    _check_snapshots("movie", args.vort, len(times), snapshots, args.times)
    ffmpeg = shutil.which("ffmpeg")
    out = args.out or os.path.join(os.path.dirname(args.vort), "vort.mp4" if ffmpeg else "vort.gif")
    if not out.lower().endswith(".gif") and not ffmpeg:
        raise _Mistake(f"movie {out}: a movie but a GIF needs ffmpeg, which is not installed "
                       f"(Debian: apt-get install ffmpeg); name a .gif to write a GIF", status=2)
    inputs = [args.vort] + ([args.times] if args.times else [])
    _refuse_clashes(f"movie {args.vort}", inputs, [out, _outputs.STANDARD_OUTPUT])
    _needs(f"movie {out}", "matplotlib", "python3-matplotlib", "matplotlib")  # and Pillow
    try:
        return movie(args.vort, out, snapshots, fps=args.fps, **drawing)
    except OSError as e:
        raise _Mistake(_outputs.failure(e, out, inputs)) from None
    except subprocess.CalledProcessError as e:
        raise _Mistake(f"movie {out}: {_encoder_end(e, out)}") from None
    except _Unfinished as e:
        raise _Mistake(f"write {out}: {e}") from None
    except (_Bound, _NothingFinite) as e:
        raise _drawing_mistake(e, f"movie {out}", "any snapshot drawn") from None


def _encoder_end(e, out):
    """How ffmpeg ended, and the last line it said, with the name the user gave."""
    if e.returncode < 0:
        try:
            how = f"ffmpeg was ended by {signal.Signals(-e.returncode).name}"
        except ValueError:
            how = f"ffmpeg was ended by signal {-e.returncode}"
    else:
        how = f"ffmpeg ended with status {e.returncode}"
    said = [line for line in (e.stderr or "").splitlines() if line.strip()]
    if said:
        how += ": " + said[-1].strip().replace(e.cmd[-1], out)
    return how


def _netcdf(args):
    from .datasets import open_averages, open_series, write_netcdf

    from .layout import KIND_OF_NAME

    kind = args.kind or {n: k for n, k in KIND_OF_NAME.items() if k in ("series", "averages")}.get(
        os.path.basename(args.file))
    if kind is None:
        raise _Mistake(f"netcdf {args.file}: say what the file is: --kind series (as vort.dat) "
                       f"or --kind averages (as avgs.dat)", status=2)
    _needs(f"netcdf {args.file}", "xarray", "python3-xarray", "xarray")
    _needs(f"netcdf {args.file}", "netCDF4", "python3-netcdf4", "netCDF4")
    out = args.out or os.path.splitext(args.file)[0] + ".nc"
    _refuse_clashes(f"netcdf {args.file}", [args.file], [out, _outputs.STANDARD_OUTPUT])
    try:
        dataset = (open_series if kind == "series" else open_averages)(args.file)
    except OSError as e:
        raise _Mistake(f"open {args.file}: {e.strerror}") from None
    except FieldFileError as e:
        raise _file_mistake(args.file, e) from None
    try:
        write_netcdf(dataset, out)
    except OSError as e:
        # After a failed write the HDF5 library may crash in its own handlers at
        # the interpreter's exit; what the command made is removed by then, so
        # the process ends without them.
        raise _Mistake(_outputs.failure(e, out, [args.file]), at_once=True) from None
    return out


def _stats(args):
    from .stats import stats_table, stats_picture

    _read_series(args.vort)
    _refuse_clashes(f"stats {args.vort}", [args.vort], [_outputs.STANDARD_OUTPUT]
                    + ([args.plot] if args.plot is not None else []))
    if args.plot is not None:
        _needs(f"stats {args.plot}", "matplotlib", "python3-matplotlib", "matplotlib")
    try:
        times, stats = stats_table(args.vort, sys.stdout)
        sys.stdout.flush()
        if args.plot is not None:
            try:
                stats_picture(args.vort, times, stats, args.plot)
            except OSError as e:
                raise _Mistake(_outputs.failure(e, args.plot, [args.vort])) from None
    except FieldFileError as e:
        raise _file_mistake(args.vort, e) from None
    except OSError as e:  # reading the series names it; standard output has no name
        if e.filename is not None:
            raise _Mistake(f"read {args.vort}: {e.strerror}") from None
        _lose_standard_output()
        raise _Mistake(f"write standard output: {e.strerror}") from None


def _lose_standard_output():
    """Python would try a failed write to standard output again at exit: what
    it holds goes to /dev/null instead."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _run(argv):
    args = _parser().parse_args(argv)
    if sys.stdout is None:  # closed: what the command prints has nowhere to go
        raise _Mistake("write standard output: Bad file descriptor")
    try:
        return _command(args)
    except MemoryError:
        raise _Mistake(f"{args.command}: out of memory") from None


def _command(args):
    if args.command == "netcdf":
        return _netcdf(args)
    if args.command == "stats":
        return _stats(args)
    if args.lo is not None and args.hi is not None and not args.lo < args.hi:
        from .layout import number_text

        raise _Mistake(f"{args.command}: --lo {number_text(args.lo)} is not below "
                       f"--hi {number_text(args.hi)}", status=2)
    drawing = dict(lo=args.lo, hi=args.hi, scale=args.scale, quantity=args.quantity,
                   size=args.size)
    with warnings.catch_warnings():
        if args.command == "picture":
            return _picture(args, drawing)
        return _movie(args, drawing)


def main(argv=None):
    """Runs a command; ends the process with its status."""
    one_thread_each()  # before any module of the command imports numpy
    warnings.showwarning = _note
    # numpy's notes of a NaN or an overflow met on the way say nothing of the
    # result, whose NaN and infinities are drawn and printed as such.
    warnings.filterwarnings("ignore", r"(overflow|invalid value|divide by zero|underflow) "
                            "encountered in ", RuntimeWarning)
    _ending.install()
    try:
        written = _run(sys.argv[1:] if argv is None else argv)
        if written is not None:  # stats prints its table
            try:
                print(written, flush=True)
            except OSError as e:
                _lose_standard_output()
                raise _Mistake(f"write standard output: {e.strerror}") from None
    except _Mistake as e:
        print(f"fieldtools: {e}", file=sys.stderr)
        if e.at_once:
            sys.stderr.flush()
            os._exit(e.status)
        sys.exit(e.status)
    sys.exit(0)


if __name__ == "__main__":
    main()
