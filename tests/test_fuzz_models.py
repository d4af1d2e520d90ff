"""The fuzzed stream of hostile models (`fuzz_models.py`), run in a process of
its own with its memory capped: `generate_code` raises an ordinary exception
or returns a program that compiles and runs, and no text of any model ever
runs as code.  The suite runs a fixed-seed stream and the pinned examples;
`bash scripts/dev.sh fuzz N` runs N fresh examples."""

import pathlib
import re

from isolated import run_python_capped

TESTS = pathlib.Path(__file__).resolve().parent


def test_hostile_models_are_refused_or_give_safe_programs():
    out = run_python_capped(
        f"import sys; sys.path.insert(0, {str(TESTS)!r})\nimport fuzz_models\nfuzz_models.main()",
        memory_mb=4096, timeout=900)
    m = re.search(r"fuzzed models: (\d+) \((\d+) generated", out)
    assert m, out[-2000:]
    total, generated = int(m[1]), int(m[2])
    # The stream must reach both outcomes, not only refusals.
    assert total >= 1000 and generated >= total // 4, out[-2000:]
