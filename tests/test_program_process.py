"""The emitted program's run in a program process (what a tool call's solve
does, so that a cancellation can end it whole): the results, the error and
what the program prints come back as a run in this process gives them,
whatever the program's size; the processes stay warm and run one program
after another, each in a fresh namespace; a cancellation ends the process;
a process that does not take its program is ended and another takes it; one
that fails while starting says why; and the processes end with the process
that started them.  The waits are bounded only so that a failure cannot
hang the run; nothing is timed."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from tanvex import _parsed_models as pm
from tanvex import _program_runner as pr

from program_processes import program_processes

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
BOUND = 60  # seconds: a hang guard, never a measure


class Stop(BaseException):
    pass


def bounded():
    """A cancellation point that stops a run hung past BOUND seconds."""
    deadline = time.monotonic() + BOUND

    def point():
        if time.monotonic() > deadline:
            raise Stop("the run hung")
        return True

    return point


@pytest.fixture
def pool(monkeypatch):
    """A pool of its own for the test, its processes ended after it."""
    fresh = pr._Pool()
    monkeypatch.setattr(pr, "_pool", fresh)
    yield fresh
    fresh.close()


def run(source):
    return pr.run_in_process(source, bounded())


def example_program(name):
    folder = EXAMPLES / name
    model = pm.parsed_model((folder / "model.json").read_text(encoding="utf-8"))
    model, data = pm.split_data(model)
    data_file = folder / "data.json"
    if data_file.exists():
        data.update(pm.data_of(data_file.read_text(encoding="utf-8")))
    return pm.compile_model(model, data)


def run_each_way(source):
    """(result or error, printed text) of the run here and of the run in a
    program process."""
    answers = []
    for runner in (pr.run_here, run):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                answer = runner(source)
            except Exception as e:
                answer = e
        answers.append((answer, printed.getvalue()))
    return answers


def shape(value):
    """The value with its types, recursively; measured times left out."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items() if k != "time"}
    if isinstance(value, (list, tuple)):
        return type(value), [shape(v) for v in value]
    return type(value), value


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.iterdir() if (p / "model.json").exists()))
def test_the_results_and_the_printed_text_come_back_intact(example):
    (here, printed_here), (there, printed_there) = run_each_way(example_program(example))
    assert shape(there) == shape(here)
    assert any(isinstance(v, np.float64) for v in there.get("solution", {}).values()) or "solution" not in there
    assert printed_there == printed_here


@pytest.mark.parametrize("source, error_type, text, trace", [
    ("print('before')\nraise ValueError('the program failed')", ValueError, "the program failed", "ValueError"),
    ("results_container['other'] = 1", KeyError, "'scipy_output'", "KeyError"),
    ("x = (", SyntaxError, "was never closed", "SyntaxError"),
    # An exception of a class the program defines cannot be rebuilt here:
    # what it was and where the program raised it are kept.
    ("class Odd(Exception):\n    pass\nraise Odd('odd')", RuntimeError, "The program's error cannot be sent back",
     "line 3, in <module>"),
    # Nor an exception whose class takes other arguments than it keeps.
    ("class Two(Exception):\n    def __init__(self, a, b):\n        super().__init__(a)\n"
     "import builtins\nbuiltins.Two = Two\nTwo.__module__ = 'builtins'\nraise Two('first', 'second')",
     RuntimeError, "the program's error: Two: first", "line 7, in <module>"),
    # Results that cannot be pickled: the pickling error's own traceback.
    ("results_container['scipy_output'] = {'f': lambda: 1}", RuntimeError,
     "The program's results cannot be sent back", "pickle"),
])
def test_the_program_error_comes_back(pool, source, error_type, text, trace):
    (here, printed_here), (there, printed_there) = run_each_way(source)
    assert type(there) is error_type
    assert text in str(there)
    if error_type is not RuntimeError:
        assert type(here) is error_type and str(here) == str(there)
        assert printed_there == printed_here
    (note,) = [note for note in getattr(there, "__notes__", []) if "in the process that ran it" in note]
    assert trace in note


def test_a_program_of_any_size_reaches_a_starting_process_whole(pool):
    # Some MB of program (three times the pipe's size), sent while the process is still importing: it all
    # arrives (its last line runs) and the process answers, having read its
    # frame, no more.
    rows = [f"row_{i} = {list(range(i % 97, i % 97 + 60))}" for i in range(20_000)]
    source = "\n".join(rows) + "\nresults_container['scipy_output'] = row_19999[-1] + len(globals())\n"
    assert len(source) > 3 * pr.PIPE_BYTES
    # The last row's last value; the rows, __name__, __builtins__,
    # results_container and print.
    expected = 19999 % 97 + 59 + 20_000 + 4
    assert run(source) == expected
    # And again, as bytes, to the process now waiting.
    assert run(source.encode("utf-8")) == expected


def test_the_processes_stay_warm_each_program_in_a_fresh_namespace(pool):
    first = run("import os, sys\nleft_over = 1\n"
                "results_container['scipy_output'] = (os.getpid(), 'scipy.optimize' in sys.modules)")
    second = run("import os\nresults_container['scipy_output'] = (os.getpid(), 'left_over' in globals())")
    assert first == (second[0], True)  # the same process, its imports done before the program came
    assert second[1] is False
    # One more waits, started in advance.
    assert pool.count == 2 and len(pool.idle) == 2


def test_a_cancellation_ends_the_program_process(pool, monkeypatch):
    taken = []
    take = pool.take
    monkeypatch.setattr(pool, "take", lambda point: taken.append(take(point)) or taken[-1])
    started = time.monotonic()

    def cancellation_point():
        if time.monotonic() - started > 1:
            raise Stop
        return True

    with pytest.raises(Stop):
        pr.run_in_process("import time\ntime.sleep(600)", cancellation_point)
    (process,) = taken
    assert process.proc.returncode is not None  # ended, and waited for
    # What is left of the pool waits for the next program.
    assert process.proc.pid not in program_processes(os.getpid())
    assert pool.count == len(pool.idle) >= 1
    assert run("results_container['scipy_output'] = 2") == 2


def test_a_stopped_process_does_not_hang_the_call(pool):
    run("results_container['scipy_output'] = 1")
    for process in pool.idle:  # each waiting, ready
        deadline = time.monotonic() + BOUND
        while not process.check_ready() and time.monotonic() < deadline:
            time.sleep(0.02)
        os.kill(process.proc.pid, signal.SIGSTOP)
    stopped = list(pool.idle)
    assert run("import os\nresults_container['scipy_output'] = os.getpid()") not in [p.proc.pid for p in stopped]
    assert all(p.proc.returncode is not None for p in stopped)


def test_a_process_that_fails_while_starting_says_why(pool, tmp_path, monkeypatch):
    broken = tmp_path / "scipy"
    broken.mkdir()
    (broken / "__init__.py").write_text(
        "import os, sys\nsys.stderr.write('scipy cannot start in this folder\\n')\nsys.stderr.flush()\nos._exit(3)\n",
        encoding="utf-8")
    monkeypatch.setattr(sys, "path", [str(tmp_path)] + sys.path)
    with pytest.raises(RuntimeError) as raised:
        run("results_container['scipy_output'] = 1")
    text = str(raised.value)
    assert "while starting" in text and "exit status 3" in text
    assert "scipy cannot start in this folder" in text


def ended(pid):
    """Whether the process is gone (or a zombie: ended, not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


def test_the_program_processes_end_with_the_process_that_started_them():
    starter = subprocess.Popen([sys.executable, "-c",
                                "from tanvex import _program_runner as pr\n"
                                "pr.run_in_process('import time\\ntime.sleep(600)', lambda: True)\n"])
    try:
        deadline = time.monotonic() + BOUND
        # The program's process and the one started in advance for the next.
        while len(program_processes(starter.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        programs = program_processes(starter.pid)
        assert len(programs) == 2
        starter.kill()
        starter.wait()
        while not all(map(ended, programs)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert all(map(ended, programs))
    finally:
        if starter.poll() is None:
            starter.kill()
            starter.wait()


def test_the_waiting_processes_end_when_this_process_exits():
    code = ("from tanvex import _program_runner as pr\n"
            "pr.run_in_process(\"results_container['scipy_output'] = 1\", lambda: True)\n"
            "print(*[p.proc.pid for p in pr._pool.idle])\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=BOUND)
    assert done.returncode == 0, done.stderr
    waiting = [int(pid) for pid in done.stdout.split()]
    assert len(waiting) == 2
    deadline = time.monotonic() + BOUND
    while not all(map(ended, waiting)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(map(ended, waiting))


def test_a_process_is_not_used_for_another_module_path(pool, monkeypatch):
    run("results_container['scipy_output'] = 1")
    before = list(pool.idle)
    monkeypatch.setattr(sys, "path", sys.path + ["/nonexistent/folder"])
    source = "import sys\nresults_container['scipy_output'] = sys.path[-1]"
    assert run(source) == "/nonexistent/folder"
    assert all(p.proc.returncode is not None for p in before) and not set(before) & set(pool.idle)
