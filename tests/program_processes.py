"""The processes that run emitted programs (their command line names the
module of the program process), found by their ancestry in /proc."""

import os

MARKER = b"tanvex._program_process"


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return int(f.read().rsplit(b")", 1)[1].split()[1])


def program_processes(ancestor, generations=1):
    """The program processes that descend from `ancestor` by `generations`
    (1: its children, 2: its children's children)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if not any(MARKER in arg for arg in args):
                continue
            pid = up = int(entry)
            for _ in range(generations):
                up = parent_of(up)
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
        if up == ancestor:
            found.append(pid)
    return found
