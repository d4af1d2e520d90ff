"""Solve an example model and print its status, objective value and the
nonzero part of its solution.

    python examples/solve.py examples/diet
    python examples/solve.py path/to/model.json [path/to/data.json]

A folder stands for its model.json and data.json.  The model is in the
parsed JSON form (see examples/README.md); tanvex compiles it to a SciPy
program and runs it.
"""

import contextlib
import io
import sys
from pathlib import Path

import tanvex


def main(argv):
    if not argv or len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    model = Path(argv[0])
    data = Path(argv[1]) if len(argv) > 1 else None
    if model.is_dir():
        model, data = model / "model.json", model / "data.json"
    if data is not None and not data.exists():
        data = None
    with contextlib.redirect_stdout(io.StringIO()):  # the program's own report
        result = tanvex.solve(str(model), str(data) if data else None)
    print(f"status: {result['status']}")
    print(f"objective: {result['objective_value']}")
    for name, value in (result.get("solution") or {}).items():
        if abs(value) > 1e-9:
            print(f"  {name} = {float(value):g}")
    return 0 if result["status"] == "OPTIMAL" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
