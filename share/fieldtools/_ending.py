"""The signals that end a command, and its end by one of them.

A command of python3 -m fieldtools, and each worker process of its pools, ends
on SIGINT (Ctrl-C), SIGTERM or SIGHUP by the signal itself, once it has killed
its child processes, waited for each, and removed the temporary files it was
writing: nothing partial is left under any name, and no process is left
behind, within moments of the signal, and of a second one if the first is
still being handled. The end is done in the handler, never by an exception
unwound through the code the signal interrupted, which may hold a lock or be
half-way through a message that the cleanup would wait for (a process
pool's, say). A command's children hold no file of their own: its workers
write to memory it shares with them, ffmpeg to the command's own temporary
file, which is removed only once ffmpeg has ended.
"""

import contextlib
import os
import signal
import sys

# The signals that a user, a terminal or a batch system sends to end a run.
SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                if hasattr(signal, name))

_owner = None  # the process that installed the handler: a forked child has its own files
_temporary = {}  # the names of the files being written, to remove (a dict keeps their order)
_unheld = None  # the signals held back before held(), for a process forked inside it


def install():
    """Have the ending signals end this process as a command ends, but those
    ignored at its start (nohup, a job in the background), which stay ignored.
    A worker process calls it too, forked with the files of its parent: it
    forgets them, and then takes the signals that held() held back at its fork."""
    global _owner, _unheld
    _owner = os.getpid()
    _temporary.clear()
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _on_signal)
    if _unheld is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, _unheld)
        _unheld = None


@contextlib.contextmanager
def held():
    """The ending signals held back in this thread while the block runs (a
    fork, a file made and registered), and handled at its end. A process
    forked inside starts with them held."""
    global _unheld
    if not hasattr(signal, "pthread_sigmask") or _unheld is not None:  # or held already
        yield
        return
    _unheld = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        before, _unheld = _unheld, None
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def remove_at_end(name):
    """Register name, a temporary file of this process, to be removed if a
    signal ends it; make and register it inside held()."""
    _temporary[os.fspath(name)] = None


def forget(name):
    """name is no longer this process's to remove: renamed, or removed."""
    _temporary.pop(os.fspath(name), None)


def _on_signal(signum, frame):
    """Kill the children, wait for each, remove the temporary files, and end
    this process by signum. A second signal that comes meanwhile runs it again,
    inside, to the same end."""
    if os.getpid() == _owner:  # else forked before the child's own install(): nothing is its own
        children = _children()
        for pid in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        for pid in children:
            with contextlib.suppress(ChildProcessError):  # waited for by a pool's own thread
                os.waitpid(pid, 0)
        # Only now: a child killed before it opened a file could otherwise make it again.
        for name in list(_temporary):
            with contextlib.suppress(OSError):
                os.unlink(name)
    _die(signum)


def _die(signum):
    signal.signal(signum, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached: the signal ends the process


def _children():
    """The processes this one started (its pools' workers, ffmpeg), those not
    yet waited for included: from /proc, which lists one forked a moment ago
    too; elsewhere, those that multiprocessing started."""
    me = os.getpid()
    try:
        entries = os.listdir("/proc")
    except OSError:
        multiprocessing = sys.modules.get("multiprocessing")  # no import inside a handler
        return [p.pid for p in multiprocessing.active_children()] if multiprocessing else []
    children = []
    for entry in entries:
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:  # ended meanwhile
                continue
            # "pid (name) state ppid ...": the name may hold spaces and parentheses.
            if int(stat[stat.rindex(b")") + 1:].split()[1]) == me:
                children.append(int(entry))
    return children
