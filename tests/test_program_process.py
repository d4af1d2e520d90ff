"""The emitted program's run in a process of its own (what a tool call's
solve does, so that a cancellation can end it whole): the results, the
error and what the program prints come back as a run in this process gives
them; a cancellation ends the process; so does the end of the process that
started it.  The waits are bounded only so that a failure cannot hang the
run; nothing is timed."""

import contextlib
import io
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from tanvex import _parsed_models as pm

from program_processes import program_processes

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
BOUND = 60  # seconds: a hang guard, never a measure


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
    process of its own."""
    answers = []
    for run in (pm._run_here, lambda s: pm._run_in_child(s, lambda: True)):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                answer = run(source)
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


@pytest.mark.parametrize("source, error_type, text", [
    ("print('before')\nraise ValueError('the program failed')", ValueError, "the program failed"),
    ("results_container['other'] = 1", KeyError, "'scipy_output'"),
    ("x = (", SyntaxError, "was never closed"),
    # An exception of a class the program defines cannot be rebuilt here.
    ("class Odd(Exception):\n    pass\nraise Odd('odd')", RuntimeError, "The program's error cannot be sent back"),
])
def test_the_program_error_comes_back(source, error_type, text):
    (here, printed_here), (there, printed_there) = run_each_way(source)
    assert type(there) is error_type
    assert text in str(there)
    if error_type is not RuntimeError:
        assert type(here) is error_type and str(here) == str(there)
        assert printed_there == printed_here
    assert any("in the process that ran it" in note for note in getattr(there, "__notes__", []))


class Stop(BaseException):
    pass


def test_a_cancellation_ends_the_program_process(monkeypatch):
    taken = []
    take = pm._take_child
    monkeypatch.setattr(pm, "_take_child", lambda: taken.append(take()) or taken[-1])

    def cancellation_point():
        raise Stop

    with pytest.raises(Stop):
        pm._run_in_child("import time\ntime.sleep(600)", cancellation_point)
    (child,) = taken
    assert child.proc.returncode is not None  # ended, and waited for
    # The child started in advance for the next program is the only one left.
    assert program_processes(os.getpid()) == ([pm._spare.proc.pid] if pm._spare else [])


def ended(pid):
    """Whether the process is gone (or a zombie: ended, not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


def test_the_program_processes_end_with_the_process_that_started_them():
    starter = subprocess.Popen([sys.executable, "-c",
                                "from tanvex import _parsed_models as pm\n"
                                "pm._run_in_child('import time\\ntime.sleep(600)', lambda: True)\n"])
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


def test_the_process_started_in_advance_ends_when_this_process_exits():
    code = ("import os\nfrom tanvex import _parsed_models as pm\n"
            "pm._run_in_child(\"results_container['scipy_output'] = 1\", lambda: True)\n"
            "print(pm._spare.proc.pid)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=BOUND)
    assert done.returncode == 0, done.stderr
    spare = int(done.stdout)
    deadline = time.monotonic() + BOUND
    while not ended(spare) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ended(spare)


def test_a_process_started_in_advance_is_not_used_for_another_module_path(monkeypatch):
    pm._run_in_child("results_container['scipy_output'] = 1", lambda: True)
    spare = pm._spare
    monkeypatch.setattr(sys, "path", sys.path + ["/nonexistent/folder"])
    source = "import sys\nresults_container['scipy_output'] = sys.path[-1]"
    assert pm._run_in_child(source, lambda: True) == "/nonexistent/folder"
    assert spare.proc.returncode is not None and pm._spare is not spare
