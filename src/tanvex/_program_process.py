"""The process that runs emitted programs, one after another.

``tanvex._program_runner`` starts it (``python -I``, given the module path
of the process that starts it) and talks to it over pipes it owns:

- its standard input carries programs, each a frame: a kind byte (``s``: a
  text, ``b``: bytes), the length of the program (8 bytes, big-endian), then
  the program;
- what was its standard output carries messages back: ``R`` once its imports
  are done (ready for a program), ``T`` when it has taken a program's frame
  (before reading the program itself), then ``A``, the length (8 bytes) and
  the answer: a pickle of (kind, payload, traceback text, error text,
  printed text), where the kind is ``result`` or ``error``, the payload the
  pickle of the results or of the exception (empty when it cannot be
  pickled), the traceback text that of the program's error, and the error
  text why the payload could not be made, if it could not;
- its standard error is read by the process that started it (passed on to
  that process's standard error, its end kept to tell why a process
  ended); anything written to the file descriptor of standard output goes
  there too.

Each program runs in a fresh namespace (``run_here``); what it prints is
kept and sent back.  The modules it imports stay imported for the next one
(NumPy and SciPy are imported before the process says it is ready).  The
process ends when its input ends, or when the pipe it is given (its
lifeline) reports that the process that started it has gone.
"""

import gc
import io
import os
import pickle
import struct
import sys
import threading
import traceback

# The most nonzero values a run prints; the results hold them all.
MAX_PRINTED_VALUES = 50

# The header of a program's frame, and the length field of an answer.
HEADER = struct.Struct("!cQ")
LENGTH = struct.Struct("!Q")

# What the emitted programs import, imported before a process is ready.
PROGRAM_IMPORTS = ("time", "numpy", "scipy.optimize", "scipy.sparse")


class Report:
    """The ``print`` of a program: its report, with at most
    ``MAX_PRINTED_VALUES`` of the nonzero values it lists (the lines between
    "Optimal solution found:" and "Objective value: "), then how many more
    there are."""

    def __init__(self):
        self.in_values = False
        self.shown = 0
        self.more = 0

    def __call__(self, *args, **kwargs):
        text = " ".join(str(a) for a in args)
        if self.in_values:
            if text.startswith("Objective value: "):
                self.in_values = False
                self.end_values()
            elif kwargs.get("file") is None:
                if self.shown >= MAX_PRINTED_VALUES:
                    self.more += 1
                    return
                self.shown += 1
        elif text == "Optimal solution found:":
            self.in_values = True
        print(*args, **kwargs)

    def end_values(self):
        if self.more:
            print(f"... and {self.more} more nonzero values")
            self.more = 0


def run_here(source):
    """Run a program in a fresh namespace, in this process; its results
    dictionary (``results_container['scipy_output']``), its report printed
    (see Report), then the results' warnings, one a line."""
    report = Report()
    namespace = {"__name__": "__tanvex_program__", "results_container": {}, "print": report}
    exec(compile(source, "<tanvex program>", "exec"), namespace)
    report.end_values()
    results = namespace["results_container"]["scipy_output"]
    for warning in results.get("warnings") or () if isinstance(results, dict) else ():
        print(f"warning: {warning}")
    return results


def _read_exactly(fd, n):
    """n bytes from fd, or None when its input ends first."""
    buffer = bytearray(n)
    view = memoryview(buffer)
    got = 0
    while got < n:
        count = os.readv(fd, [view[got:]])
        if count == 0:
            return None
        got += count
    return buffer


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def answer_of(source):
    """The pickled answer of one program's run (see the module's text)."""
    printed = io.StringIO()
    saved_stdout, saved_stderr, saved_path = sys.stdout, sys.stderr, list(sys.path)
    sys.stdout = printed
    try:
        kind, value, trace = "result", run_here(source), ""
    except BaseException as e:
        kind, value, trace = "error", e, "".join(traceback.format_exception(e))
    finally:
        sys.stdout, sys.stderr = saved_stdout, saved_stderr
        sys.path[:] = saved_path
    del source
    try:
        payload, failure = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL), ""
    except Exception as e:
        payload, failure = b"", repr(e)
        if kind == "result":
            trace = "".join(traceback.format_exception(e))
    if kind == "error" and not failure:
        # An error pickled is not yet an error the other side can rebuild
        # (an exception whose class takes other arguments than it keeps).
        try:
            pickle.loads(payload)
        except Exception as e:
            payload, failure = b"", repr(e)
    error_text = "" if kind == "result" else "".join(traceback.format_exception_only(value)).strip()
    del value
    return pickle.dumps((kind, payload, trace, failure, error_text, printed.getvalue()),
                        protocol=pickle.HIGHEST_PROTOCOL)


# Programs of this size or more hand the memory they freed back to the
# system after their run (glibc's malloc_trim, where there is one): a process
# kept warm then does not hold on to the peak of its largest program.
TRIM_AFTER_BYTES = 1 << 20


def _trimmer():
    try:
        import ctypes

        return ctypes.CDLL(None).malloc_trim
    except (ImportError, OSError, AttributeError):
        return None


def _watch(lifeline):
    try:
        while os.read(lifeline, 1):
            pass
    finally:
        os._exit(1)


def main(lifeline):
    threading.Thread(target=_watch, args=(lifeline,), daemon=True).start()
    answers = os.dup(1)
    os.dup2(2, 1)
    for name in PROGRAM_IMPORTS:
        try:
            __import__(name)
        except Exception:
            pass  # the program's own import says so
    trim = _trimmer()
    # What is imported stays: the collector need not walk it again.
    gc.freeze()
    _write_all(answers, b"R")
    while True:
        header = _read_exactly(0, HEADER.size)
        if header is None:
            os._exit(0)
        kind, length = HEADER.unpack(header)
        _write_all(answers, b"T")
        source = _read_exactly(0, length)
        if source is None:
            os._exit(0)
        if kind == b"s":
            source = source.decode("utf-8", "surrogatepass")
        else:
            source = bytes(source)
        answer = answer_of(source)
        del source
        _write_all(answers, b"A" + LENGTH.pack(len(answer)))
        _write_all(answers, answer)
        del answer
        if trim is not None and length >= TRIM_AFTER_BYTES:
            trim(0)


if __name__ == "__main__":
    main(int(sys.argv[1]))
