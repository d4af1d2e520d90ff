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


def run_python_capped(code, *argv, memory_mb=1024, timeout=120):
    """`run_python` with the child's address space capped `memory_mb` above
    what it maps at start, so that a runaway allocation fails with a
    MemoryError instead of taking the machine down.  Under the sanitizer build
    (whose shadow memory is mapped at start) its allocator is told to return
    null past the cap, which Python reports as MemoryError too."""
    prelude = (
        "import resource\n"
        "with open('/proc/self/status') as f:\n"
        "    vm_kb = next(int(line.split()[1]) for line in f if line.startswith('VmSize:'))\n"
        f"cap = vm_kb * 1024 + {int(memory_mb)} * 2**20\n"
        "resource.setrlimit(resource.RLIMIT_AS, (cap, cap))\n"
    )
    env = None
    if "ASAN_OPTIONS" in os.environ:
        env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":allocator_may_return_null=1"}
    return run_python(prelude + code, *argv, timeout=timeout, env=env)
