"""What the side-by-side benchmarks share: tanvex up to its solver call, one
tool and size per process, the table.

A benchmark module defines `run_tanvex(n)`, `run_pulp(n)`, `run_pyomo(n)`
and `run_linopy(n)` (each returns a dict with at least "time", seconds) and
hands its own file and globals to `main`.  Each measurement runs in a fresh
process (`--one TOOL N`), so its peak memory is its own; the peak is given
above the process's baseline (the interpreter with numpy and scipy, and the
tool, imported).
"""

import contextlib
import io
import json
import logging
import resource
import subprocess
import sys
import time

TOOLS = ("tanvex", "pulp", "pyomo", "linopy")
MODULES = {"tanvex": "tanvex.sparseforge", "pulp": "pulp", "pyomo": "pyomo.environ", "linopy": "linopy"}


class SolverCall(Exception):
    """Raised by the stand-in solver: the program has reached its solver call."""


def tanvex_to_solver_call(ast, data):
    """Generates the program of `ast` and `data`, then runs it up to its
    solver call.  Returns (program, timings, what the solver was handed)."""
    import scipy.optimize
    from tanvex.sparseforge import SciPyCSCCodeGenerator

    logging.getLogger("tanvex.sparseforge").setLevel(logging.WARNING)
    t0 = time.perf_counter()
    program = SciPyCSCCodeGenerator(ast, data, logging.getLogger("bench")).generate_code()
    t1 = time.perf_counter()
    seen = {}

    def stand_in(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None, **kwargs):
        seen["t"] = time.perf_counter()
        seen.update(c=c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds)
        raise SolverCall

    real = scipy.optimize.linprog
    scipy.optimize.linprog = stand_in
    try:
        t2 = time.perf_counter()
        exec(compile(program, "<program>", "exec"), {"results_container": {}})
    except SolverCall:
        pass
    finally:
        scipy.optimize.linprog = real
    program_time = seen["t"] - t2
    timings = {"time": (t1 - t0) + program_time, "generate": t1 - t0, "program": program_time,
               "size_mb": len(program.encode()) / 1e6}
    return program, timings, seen


def solve_program(program):
    """The program's own results (it is run to the end, quietly)."""
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(program, "<program>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one(runners, tool, n):
    """Runs one measurement in this process; prints its JSON line."""
    import numpy  # noqa: F401  (the baseline holds what every tool uses)
    import scipy.optimize  # noqa: F401
    import scipy.sparse  # noqa: F401
    try:
        __import__(MODULES[tool])
    except ImportError:
        print(json.dumps({"missing": True}))
        return
    base = rss_mb()
    result = runners["run_" + tool](n)
    result["peak_mb"] = rss_mb() - base
    print(json.dumps(result))


def main(script, runners, argv, default_sizes, tools=TOOLS):
    """`script --one TOOL N` measures one; otherwise every tool of `tools`
    at each size given in `argv` (else `default_sizes`), each in its own
    process."""
    if argv[:1] == ["--one"]:
        one(runners, argv[1], int(argv[2]))
        return 0
    sizes = [int(a) for a in argv] or list(default_sizes)
    print(f"{'n':>5} {'tool':<8} {'time s':>8} {'peak MB':>8}  notes")
    for n in sizes:
        for tool in tools:
            done = subprocess.run([sys.executable, script, "--one", tool, str(n)], capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{n:>5} {tool:<8} failed: {done.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            if r.get("missing"):
                print(f"{n:>5} {tool:<8} not installed")
                continue
            notes = ""
            if tool == "tanvex":
                notes = f"generate {r['generate']:.3f} s + program {r['program']:.3f} s, program {r['size_mb']:.1f} MB"
            print(f"{n:>5} {tool:<8} {r['time']:>8.3f} {r['peak_mb']:>8.0f}  {notes}", flush=True)
    return 0
