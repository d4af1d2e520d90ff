"""Running an emitted program: here, or in a program process of a pool.

``run_program`` runs a generated program and returns its results.  On a
tool server's worker thread (a call its client can cancel) the program runs
in a process of its own, so that a cancellation can end it whole, solver
and all; nothing is ever raised into the program's own imports or the
solver.  The processes (``tanvex._program_process``) stay warm: each runs
one program after another, each in a fresh namespace, with NumPy and SciPy
imported once.  At most ``LIMIT`` of them are kept; one is ended (and
another started when needed) only when a cancellation ends its program, when
it dies, or when it does not take its program within ``TAKE_SECONDS``
(a stopped process, say).  A process ends too when the process that started
it goes (its lifeline).
"""

import atexit
import errno
import json
import os
import pickle
import select
import signal
import subprocess
import sys
import threading
import time

# The check of the tool call this thread works for, if any: the servers'
# shared runtime gives it.
from ._calls import cancellation_point
from ._program_process import HEADER, LENGTH, MAX_PRINTED_VALUES, run_here

__all__ = ["run_program", "MAX_PRINTED_VALUES"]

# How often a program's process is checked on while the call that waits for
# it may be cancelled (seconds).
CHECK_INTERVAL = 0.02

# How long a process that is ready may take to take its program, and how
# long a process that is starting may take to get ready (seconds).
TAKE_SECONDS = 5.0
START_SECONDS = 120.0

# Processes that do not take their program, ended, before a call gives up.
TAKE_ATTEMPTS = 3

# The most processes kept.
LIMIT = max(2, os.cpu_count() or 2)

# The size asked for the pipes a program and its answer go through.
PIPE_BYTES = 1 << 20

# How much of the end of a process's standard error is kept, to tell why it
# ended.
ERROR_TAIL = 4000

# The command line of a process: the module path comes first (``-I`` ignores
# PYTHONPATH), then the module runs as the main program.
_BOOT = ("import json, runpy, sys; sys.path[:] = json.loads(sys.argv.pop(1)); "
         "runpy.run_module('tanvex._program_process', run_name='__main__', alter_sys=True)")


def run_program(source):
    """Run a generated program in a fresh namespace; its results dictionary
    (``results_container['scipy_output']``).  The program's report is
    printed with at most the first 50 nonzero values (then how many more
    there are), followed by the results' warnings, one a line.

    On a tool server's worker thread (a call that its client can cancel),
    the program runs in a program process, with the same Python and module
    path, and comes back with its results, its error or what it printed
    exactly as a run here would give them; a cancellation of the call ends
    that process (and the call raises the cancellation error).  Elsewhere it
    runs in this process.
    """
    if not cancellation_point() or not isinstance(source, (str, bytes)) or not sys.executable:
        return run_here(source)
    return run_in_process(source, cancellation_point)


def _status(returncode):
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            return f"ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"ended by signal {-returncode}"
    return f"exit status {returncode}"


def _set_pipe_size(fd):
    try:
        import fcntl
    except ImportError:
        return  # no such control here
    if hasattr(fcntl, "F_SETPIPE_SZ"):
        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # the system's limit is lower: the default size serves


class _Process:
    """A program process: its pipes, the write end of its lifeline, the
    module path it was given, and the end of its standard error."""

    def __init__(self, path):
        self.path = list(path)
        self.ready = False
        self.pending = bytearray()  # read from the answer pipe, not yet taken apart
        self.tail = b""
        lifeline, self.held = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-I", "-c", _BOOT, json.dumps(self.path), str(lifeline)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(lifeline,))
        except BaseException:
            os.close(self.held)
            raise
        finally:
            os.close(lifeline)
        self.requests = self.proc.stdin.fileno()
        self.answers = self.proc.stdout.fileno()
        for fd in (self.requests, self.answers):
            _set_pipe_size(fd)
            os.set_blocking(fd, False)
        self.relay = threading.Thread(target=self._relay_errors, name="tanvex program stderr", daemon=True)
        self.relay.start()

    def _relay_errors(self):
        """Pass the process's standard error on to this process's, keeping
        its end."""
        with self.proc.stderr as pipe:
            self._pass_on(pipe.fileno())

    def _pass_on(self, fd):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.tail = (self.tail + chunk)[-ERROR_TAIL:]
            view = memoryview(chunk)
            while view:
                try:
                    view = view[os.write(2, view):]
                except OSError:
                    break

    def alive(self):
        return self.proc.poll() is None

    def stopped(self):
        """Whether the process has been stopped (SIGSTOP, say) since last
        asked; an exit seen here is kept as the process's own."""
        try:
            pid, status = os.waitpid(self.proc.pid, os.WNOHANG | os.WUNTRACED)
        except ChildProcessError:
            return False
        if not pid:
            return False
        if os.WIFSTOPPED(status):
            return True
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        return False

    def read_messages(self):
        """Read what the answer pipe holds (some MB at most at a time); False
        once it has ended."""
        for _ in range(16):
            try:
                chunk = os.read(self.answers, PIPE_BYTES)
            except BlockingIOError:
                return True
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                return False
            if not chunk:
                return False
            self.pending += chunk
        return True

    def check_ready(self):
        """Whether the process has said it is ready (reading what it sent)."""
        if not self.ready:
            self.read_messages()
            if self.pending[:1] == b"R":
                del self.pending[:1]
                self.ready = True
        return self.ready

    def end(self):
        """End the process (if it still runs), wait for it and let go of its
        pipes (that of its standard error is closed by its reader, once the
        process has gone)."""
        try:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
        finally:
            for pipe in (self.proc.stdin, self.proc.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
            os.close(self.held)

    def why_ended(self):
        """The exit status of an ended process and the end of its standard
        error."""
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.relay.join(timeout=2)
        text = self.tail.decode("utf-8", "replace").strip()
        said = f"; its standard error ended with:\n{text}" if text else " (it wrote nothing to its standard error)"
        return _status(self.proc.returncode) + said


class _NotTaken(Exception):
    """The process did not take its program (it ended, stopped or did not
    read it in time) while it was ready for one: another may."""


class _Pool:
    """The program processes kept warm, at most LIMIT, under one lock."""

    def __init__(self):
        self.lock = threading.Condition()
        self.idle = []  # processes waiting for a program, the latest last
        self.count = 0  # processes made and not yet ended, idle or not
        self.spares = 0  # processes being started in advance
        self.closed = False

    def _start(self):
        """A new process, counted already (the count is given back if it
        cannot be started)."""
        try:
            return _Process(sys.path)
        except BaseException:
            with self.lock:
                self.count -= 1
                self.lock.notify()
            raise

    def end(self, process):
        try:
            process.end()
        finally:
            with self.lock:
                self.count -= 1
                self.lock.notify()

    def take(self, cancellation_point):
        """A process for a program, for this module path: a waiting one, else
        a new one; while none may be made, wait (cancellable).  Another is
        started in advance when none is left waiting."""
        while True:
            stale = []
            process, start, spare = None, False, False
            with self.lock:
                while self.idle:
                    candidate = self.idle.pop()
                    if candidate.path == sys.path and candidate.alive():
                        process = candidate
                        break
                    stale.append(candidate)
                if process is None and self.count < LIMIT:
                    self.count += 1
                    start = True
                if (process is not None or start) and not self.idle and not self.spares and self.count < LIMIT:
                    self.count += 1
                    self.spares += 1
                    spare = True
                if process is None and not start:
                    self.lock.wait(CHECK_INTERVAL)
            for candidate in stale:
                self.end(candidate)
            if start:
                try:
                    process = self._start()
                except BaseException:
                    if spare:
                        with self.lock:
                            self.count -= 1
                            self.spares -= 1
                    raise
            if spare:
                self.start_spare()
            if process is not None:
                return process
            cancellation_point()

    def start_spare(self):
        """Start a process (counted already, as a spare) and keep it
        waiting."""
        try:
            process = self._start()
        except Exception:
            process = None  # none in advance this time
        with self.lock:
            self.spares -= 1
        if process is not None:
            self.give_back(process)

    def give_back(self, process):
        """Keep a process that is waiting for its next program."""
        with self.lock:
            keep = not self.closed and process.path == sys.path and len(self.idle) < LIMIT
            if keep:
                self.idle.append(process)
                self.lock.notify()
        if not keep:
            self.end(process)

    def replace(self):
        """Start a process in advance when none is waiting (after one was
        ended)."""
        with self.lock:
            if self.closed or self.idle or self.spares or self.count >= LIMIT:
                return
            self.count += 1
            self.spares += 1
        self.start_spare()

    def close(self):
        with self.lock:
            self.closed = True
            idle, self.idle = self.idle, []
        for process in idle:
            self.end(process)


_pool = _Pool()
atexit.register(_pool.close)


def run_in_process(source, cancellation_point):
    """Run a program in a process of the pool (see run_program)."""
    data = source.encode("utf-8", "surrogatepass") if isinstance(source, str) else bytes(source)
    frame = HEADER.pack(b"s" if isinstance(source, str) else b"b", len(data))
    for _ in range(TAKE_ATTEMPTS):
        process = _pool.take(cancellation_point)
        try:
            answer = _exchange(process, frame, data, cancellation_point)
        except _NotTaken:
            _pool.end(process)
            continue
        except BaseException:
            # A cancellation, or the process ended: it is not kept.
            _pool.end(process)
            _pool.replace()
            raise
        _pool.give_back(process)
        return _answer(answer)
    raise RuntimeError(f"No program process took the program within {TAKE_SECONDS:g} s "
                        f"({TAKE_ATTEMPTS} processes tried)")


def _exchange(process, frame, data, cancellation_point):
    """Send the program to the process and read its answer, checking for the
    call's cancellation at least every CHECK_INTERVAL; the answer's bytes."""
    out = memoryview(frame + data) if len(data) < 65536 else None
    parts = [memoryview(frame), memoryview(data)] if out is None else [out]
    now = time.monotonic()
    deadline = now + (TAKE_SECONDS if process.check_ready() else START_SECONDS)
    taken = False
    answer_length = None
    poller = select.poll()
    poller.register(process.answers, select.POLLIN)
    poller.register(process.requests, select.POLLOUT)
    while True:
        cancellation_point()
        events = dict(poller.poll(CHECK_INTERVAL * 1000))
        readable = process.answers in events
        writable = parts and process.requests in events
        if writable:
            try:
                while parts:
                    written = os.write(process.requests, parts[0])
                    parts[0] = parts[0][written:]
                    if not parts[0]:
                        parts.pop(0)
            except BlockingIOError:
                pass
            except BrokenPipeError:
                parts = []  # the process has ended: its answer pipe says so
            if not parts:
                poller.unregister(process.requests)
        open_ = process.read_messages() if readable else True
        pending = process.pending
        if not process.ready and pending[:1] == b"R":
            del pending[:1]
            process.ready = True
            deadline = time.monotonic() + TAKE_SECONDS
        if process.ready and not taken and pending[:1] == b"T":
            del pending[:1]
            taken = True
        if taken:
            if answer_length is None and len(pending) >= 1 + LENGTH.size:
                if pending[:1] != b"A":
                    raise RuntimeError("The program's process sent an answer that cannot be read")
                answer_length = LENGTH.unpack(pending[1:1 + LENGTH.size])[0]
                del pending[:1 + LENGTH.size]
            if answer_length is not None and len(pending) >= answer_length:
                answer = bytes(pending[:answer_length])
                del pending[:]
                return answer
        if not open_:
            if not taken and process.ready:
                raise _NotTaken
            if not taken:
                raise RuntimeError(f"The program's process ended while starting ({process.why_ended()})")
            raise RuntimeError(f"The program's process ended without an answer ({process.why_ended()})")
        if not taken and (time.monotonic() > deadline or process.stopped()):
            raise _NotTaken


def _answer(data):
    try:
        kind, payload, trace, failure, error_text, printed = pickle.loads(data)
    except Exception as e:
        raise RuntimeError(f"The answer of the program's process cannot be read: {e!r}") from None
    if printed:
        sys.stdout.write(printed)
    value, unreadable = None, failure
    if not unreadable:
        try:
            value = pickle.loads(payload)
        except Exception as e:
            unreadable = repr(e)
    if unreadable:
        what = "results" if kind == "result" else "error"
        text = f"The program's {what} cannot be sent back from its process: {unreadable}"
        if kind == "error" and error_text:
            text += f"; the program's error: {error_text}"
        value, kind = RuntimeError(text), "error"
    if kind == "result":
        return value
    if trace:
        try:
            value.add_note("The program's traceback, in the process that ran it:\n" + trace.rstrip())
        except Exception:
            pass
    raise value
