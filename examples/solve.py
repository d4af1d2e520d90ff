"""Solve an example model and print its status, objective value and the
nonzero part of its solution.

    python examples/solve.py examples/diet
    python examples/solve.py path/to/model.json [path/to/data.json]

A folder stands for its model.json and its data.json (a folder without a
data.json holds a model without separate data).  A model or data path where
there is no file is named, and nothing is solved; so is a model that
cannot be solved as given (the message says why, once: the generator's own
log of the same error is not printed).  The model is in the
parsed JSON form (see examples/README.md); tanvex compiles it to a SciPy
program and runs it.  The results' warnings (an optimum that rests on a
bound the model does not give, say) are printed after the status, one a
line; when the status is not OPTIMAL, the solver's message is printed too.
At most the first 50 nonzero values are printed, then how many more there
are.
"""

import contextlib
import io
import logging
import sys
from pathlib import Path

import tanvex

MAX_VALUES = 50

# The loggers of the code generator: it logs an error before it raises it,
# and the runner prints the error itself.
GENERATOR_LOGGERS = ("tanvex.sparseforge", "SciPyCSCCodeGenerator")


def _below_error(record):
    return record.levelno < logging.ERROR


@contextlib.contextmanager
def each_fault_once():
    """While it lasts, the generator's error records are dropped (its
    warnings are kept): the runner's ``error:`` line says each fault once."""
    loggers = [logging.getLogger(name) for name in GENERATOR_LOGGERS]
    for logger in loggers:
        logger.addFilter(_below_error)
    try:
        yield
    finally:
        for logger in loggers:
            logger.removeFilter(_below_error)


def main(argv):
    if not argv or len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    model = Path(argv[0])
    data = Path(argv[1]) if len(argv) > 1 else None
    if model.is_dir():
        folder, model = model, model / "model.json"
        if data is None and (folder / "data.json").exists():
            data = folder / "data.json"
    for path, what in ((model, "model"), (data, "data")):
        if path is not None and not path.exists():
            print(f"error: the {what} file {str(path)!r} does not exist; nothing was solved", file=sys.stderr)
            return 2
    try:
        with contextlib.redirect_stdout(io.StringIO()), each_fault_once():  # the program's own report
            result = tanvex.solve(str(model), str(data) if data else None)
    except (tanvex.SemanticError, tanvex.FrontEndUnavailableError, ValueError, OSError) as e:
        # A model or data the package refuses: its message says what is wrong.
        print(f"error: {e}", file=sys.stderr)
        return 2
    status = result["status"]
    print(f"status: {status}")
    for warning in result.get("warnings") or ():
        print(f"warning: {warning}")
    if status != "OPTIMAL":
        message = result.get("message") or (result.get("stats") or {}).get("message")
        print(f"message: {message}" if message is not None else "the solver gave no message")
    print(f"objective: {result['objective_value']}")
    nonzero = [(name, value) for name, value in (result.get("solution") or {}).items() if abs(value) > 1e-9]
    for name, value in nonzero[:MAX_VALUES]:
        print(f"  {name} = {float(value):g}")
    if len(nonzero) > MAX_VALUES:
        print(f"  ... and {len(nonzero) - MAX_VALUES} more nonzero values")
    return 0 if status == "OPTIMAL" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
