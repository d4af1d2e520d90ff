"""Solving and compiling models given in their parsed JSON form.

This build has no OPL parser; what it takes instead is a model already
parsed into the dictionary form the code generator reads, written as JSON
(``tanvex.model_json`` describes the form), with its data as JSON too.
``solve`` and ``OPLCompiler.compile_model`` come here when the model text is
such a document.
"""

import atexit
import json
import os
import pickle
import subprocess
import sys
import threading

from . import model_json
from ._data_check import check_data, check_meaning, data_with_inline_sets
from ._model_shape import check_model, json_kind
from ._unavailable import FrontEndUnavailableError
from .semantic_error import ModelDocumentError

__all__ = ["parsed_model", "split_data", "data_of", "compile_model", "run_program", "SOLVERS", "check_solver"]

# The solvers of this build, by the names ``tanvex.solve`` takes (compared
# without case or surrounding blanks), and what each stands for.
SOLVERS = {"scipy": "SciPy's HiGHS", "highs": "SciPy's HiGHS", "gurobi": "Gurobi, not part of this build"}

# The most nonzero values a solve prints; the results hold them all.
MAX_PRINTED_VALUES = 50

_GUROBI_MESSAGE = (
    "The Gurobi back end is not part of this build; models are solved with "
    "SciPy's HiGHS (solver 'highs' or 'scipy')."
)


_DOCUMENT = "a model document is a JSON object with 'declarations', 'objective' and 'constraints' entries"

# The entries the code generator reads without a default, in its order.
_REQUIRED = ("declarations", "objective", "constraints")


def _json_kind(value):
    if isinstance(value, dict):
        return "an object with no 'declarations' or 'constraints' list and no 'objective' object"
    return json_kind(value)


def parsed_model(text):
    """The model of a JSON document of the parsed form, else None.

    The document may carry the model's data under the key ``"data"`` (one
    text holding both); ``split_data`` takes it out.

    A text that begins like a JSON object (``{`` then ``"``) but does not
    parse raises ``ValueError`` naming the JSON error, rather than being
    taken for OPL source.  So do an empty (or blank) text, JSON that is no
    model document (a list, a number, an object without the model's
    entries), and a model document without one of the entries the code
    generator reads ("The model document has no 'objective' entry").  Only
    a text that is not JSON at all gives None (it would be OPL source).
    A model document is then checked (``tanvex._model_shape.check_model``):
    a fault of its shape raises ``ModelDocumentError`` (a ``SemanticError``
    and a ``ValueError``) naming the fault and its place.
    """
    if not isinstance(text, str):
        return None
    stripped = text.strip()
    if not stripped:
        raise ValueError(f"The model text is empty; {_DOCUMENT}")
    if not stripped.startswith("{"):
        try:
            value = json.loads(stripped)
        except json.JSONDecodeError:
            return None
        raise ValueError(f"The model text is JSON but not a model document (it is {_json_kind(value)}); {_DOCUMENT}")
    try:
        value = model_json.loads(stripped, check=False)
    except RecursionError:
        # JSON's own reader stops at a nesting of some thousands of levels.
        raise ModelDocumentError(
            "The model text nests deeper than the JSON reader can read (some thousands of levels, a written-out "
            "sum of as many terms, say); write a long sum as a 'sum' node over a range, or build the model in "
            "Python and give it to tanvex.sparseforge.SciPyCSCCodeGenerator") from None
    except json.JSONDecodeError as e:
        if stripped[1:].lstrip().startswith(('"', "}")):
            raise ValueError(f"The model text is not valid JSON: {e}") from None
        return None
    if not model_json.is_parsed_model(value):
        raise ValueError(f"The model text is JSON but not a model document (it is {_json_kind(value)}); {_DOCUMENT}")
    missing = [key for key in _REQUIRED if key not in value]
    if missing:
        raise ModelDocumentError("The model document has no " + " and no ".join(f"'{key}' entry" for key in missing))
    check_model(value)
    check_meaning(value)
    return value


def split_data(model):
    """(the model without its ``"data"`` entry, that entry or {})."""
    if "data" not in model:
        return model, {}
    model = dict(model)
    data = model.pop("data")
    if not isinstance(data, dict):
        raise ValueError(f"The model's \"data\" entry must be a JSON object of names to values, got {type(data).__name__}")
    return model, data


def data_of(data_text):
    """The data dictionary of a JSON data text (None or blank: no data)."""
    if data_text is None or not data_text.strip():
        return {}
    try:
        data = model_json.loads(data_text, check=False)
    except json.JSONDecodeError as e:
        raise ValueError(
            f"The data of a model in parsed JSON form must be JSON too (an object of names to values): {e}"
        ) from None
    if not isinstance(data, dict):
        raise ValueError(f"The data must be a JSON object of names to values, got {type(data).__name__}")
    return data


def compile_model(model, data, solver="scipy"):
    """The Python program of a parsed model and its data dictionary: the
    code generator's output.  The data (and the values the model writes) are
    checked against the declarations first (``tanvex._data_check``): a fault
    raises ``ModelDataError`` naming it."""
    if isinstance(solver, str) and solver.strip().lower() == "gurobi":
        raise FrontEndUnavailableError(_GUROBI_MESSAGE)
    from .sparseforge import SciPyCSCCodeGenerator

    check_data(model, data)
    data = data_with_inline_sets(model, data)

    return SciPyCSCCodeGenerator(model, data).generate_code()


def check_solver(solver):
    """Refuse a solver name this build does not have (ValueError naming the
    ones it has); None stands for the default, "scipy"."""
    if solver is None or (isinstance(solver, str) and solver.strip().lower() in SOLVERS):
        return
    names = ", ".join(f"'{name}' ({what})" for name, what in SOLVERS.items())
    raise ValueError(f"Unknown solver {solver!r}; the solvers of this build are {names}")


class _Report:
    """The ``print`` of a program run by ``run_program``: its report, with at
    most ``MAX_PRINTED_VALUES`` of the nonzero values it lists (the lines
    between "Optimal solution found:" and "Objective value: "), then how
    many more there are."""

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


def run_program(source):
    """Run a generated program in a fresh namespace; its results dictionary
    (``results_container['scipy_output']``).  The program's report is
    printed with at most the first 50 nonzero values (then how many more
    there are), followed by the results' warnings, one a line.

    On a tool server's worker thread (a call that its client can cancel),
    the program runs in a child process of its own, with the same Python and
    module path, and comes back with its results, its error or what it
    printed exactly as a run here would give them; a cancellation of the call
    ends that process (and the call raises the cancellation error).  Nothing
    is ever raised inside the program's own imports or the solver: the
    program's process is ended whole.  Elsewhere it runs in this process.
    """
    from .sparseforge import _cancellation_point

    if not _cancellation_point() or not isinstance(source, (str, bytes)) or not sys.executable:
        return _run_here(source)
    return _run_in_child(source, _cancellation_point)


def _run_here(source):
    report = _Report()
    namespace = {"__name__": "__tanvex_program__", "results_container": {}, "print": report}
    exec(compile(source, "<tanvex program>", "exec"), namespace)
    report.end_values()
    results = namespace["results_container"]["scipy_output"]
    for warning in results.get("warnings") or () if isinstance(results, dict) else ():
        print(f"warning: {warning}")
    return results


# How often a program's child process is checked on while the call that
# waits for it may be cancelled (seconds).
_CHECK_INTERVAL = 0.02

# The child process of a program run.  It imports what the emitted programs
# import, and this module (so that a child started in advance is ready),
# then reads a kind byte ("s": text, "b": bytes) and the program on its
# standard input, runs it with this module's _run_here (what it prints is
# kept), and writes back on what was its standard output a pickle of
# ("result", results, printed) or ("error", exception, traceback text,
# printed).  Anything written to the file descriptor of standard output
# goes to standard error.  It ends when the
# pipe it is given (its lifeline) reports that the process that started it
# has gone, or when its input ends before a program came.
_CHILD = r"""# the process of a tanvex program
import io, json, os, pickle, sys, threading, traceback

sys.path[:] = json.loads(sys.argv[1])
lifeline = int(sys.argv[2])
runner = sys.argv[3]


def _watch():
    try:
        while os.read(lifeline, 1):
            pass
    finally:
        os._exit(1)


threading.Thread(target=_watch, daemon=True).start()
answer = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)
for name in ("time", "numpy", "scipy.optimize", "scipy.sparse"):
    try:
        __import__(name)
    except Exception:
        pass  # the program's own import says so
__import__(runner)
run_here = sys.modules[runner]._run_here
kind = sys.stdin.buffer.read(1)
if not kind:
    os._exit(0)
source = sys.stdin.buffer.read()
if kind == b"s":
    source = source.decode("utf-8", "surrogatepass")
printed = io.StringIO()
sys.stdout = printed
try:
    reply = ("result", run_here(source))
except BaseException as e:
    reply = ("error", e, "".join(traceback.format_exception(e)))
try:
    data = pickle.dumps(reply + (printed.getvalue(),), protocol=pickle.HIGHEST_PROTOCOL)
except Exception as e:
    what = "results" if reply[0] == "result" else "error"
    failure = RuntimeError(f"The program's {what} cannot be sent back from its process: {e!r}")
    data = pickle.dumps(("error", failure, "".join(traceback.format_exception(e)), printed.getvalue()))
answer.write(data)
answer.flush()
os._exit(0)
"""


class _Child:
    """A started child process, with the write end of its lifeline and the
    module path it was given."""

    def __init__(self):
        self.path = list(sys.path)
        lifeline, self.held = os.pipe()
        try:
            args = [sys.executable, "-I", "-c", _CHILD, json.dumps(self.path), str(lifeline), __name__]
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(lifeline,))
        except BaseException:
            os.close(self.held)
            raise
        finally:
            os.close(lifeline)

    def end(self):
        """Ends the process (if it still runs), waits for it and lets go of
        its pipes."""
        try:
            with self.proc:
                if self.proc.poll() is None:
                    self.proc.kill()
        finally:
            os.close(self.held)


# One child started in advance, ready for the next program (its imports
# done meanwhile), under its lock; ended when this process exits.
_spare_lock = threading.Lock()
_spare = None


def _take_child():
    """A child for a program: the one started in advance when it is still
    ready for this module path, else a new one; another is started for the
    next program."""
    global _spare
    with _spare_lock:
        child, _spare = _spare, None
    if child is not None and (child.proc.poll() is not None or child.path != sys.path):
        child.end()
        child = None
    if child is None:
        child = _Child()
    try:
        following = _Child()
    except Exception:
        return child  # no child in advance this time
    with _spare_lock:
        if _spare is None:
            _spare, following = following, None
    if following is not None:
        following.end()
    return child


@atexit.register
def _end_spare():
    global _spare
    with _spare_lock:
        child, _spare = _spare, None
    if child is not None:
        child.end()


def _run_in_child(source, cancellation_point):
    data = (b"b" + source) if isinstance(source, bytes) else (b"s" + source.encode("utf-8", "surrogatepass"))
    child = _take_child()
    proc = child.proc
    try:
        pending = data
        while True:
            try:
                out, _ = proc.communicate(pending, timeout=_CHECK_INTERVAL)
                break
            except subprocess.TimeoutExpired:
                pending = None
                cancellation_point()
    finally:
        child.end()
    return _answer(out, proc.returncode)


def _answer(out, returncode):
    if not out:
        raise RuntimeError(f"The program's process ended (exit status {returncode}) without an answer")
    try:
        reply = pickle.loads(out)
    except Exception as e:
        raise RuntimeError(f"The answer of the program's process cannot be read: {e!r}") from None
    printed = reply[-1]
    if printed:
        sys.stdout.write(printed)
    if reply[0] == "result":
        return reply[1]
    error, trace = reply[1], reply[2]
    try:
        error.add_note("The program's traceback, in the process that ran it:\n" + trace.rstrip())
    except Exception:
        pass
    raise error
