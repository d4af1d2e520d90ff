"""Running a piece of Python in a process of its own, for checks that could
take the interpreter down or that need a fresh module state."""

import os
import subprocess
import sys


def run_python(code, *argv, timeout=120, env=None):
    """Runs `code` with `argv` as its arguments (and `env` added to the
    environment); returns its stdout, failing the test with the tail of
    stderr when the process does not exit with 0."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, argv)],
                          capture_output=True, text=True, timeout=timeout,
                          env=None if env is None else {**os.environ, **env})
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout
