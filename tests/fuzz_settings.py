"""Hypothesis settings of the generated-model checks.

In the suite every check runs a fixed number of examples from a fixed seed
(`derandomize`), so a run is repeatable and bounded in time.  A longer run
with fresh random examples is asked for with the environment variable
TANVEX_FUZZ_EXAMPLES (the number of examples per check), which
`bash scripts/dev.sh fuzz N` sets."""

import os

from hypothesis import HealthCheck, Phase, settings

LONG_RUN = int(os.environ.get("TANVEX_FUZZ_EXAMPLES", "0") or 0)


def fuzz_settings(examples):
    """`examples` drawn from a fixed seed in the suite; TANVEX_FUZZ_EXAMPLES
    fresh random ones in a long run.  No example database: a failure is
    reported with the example itself, to be pinned with @example."""
    return settings(
        max_examples=LONG_RUN or examples,
        derandomize=not LONG_RUN,
        database=None,
        deadline=None,
        print_blob=True,
        phases=[Phase.explicit, Phase.generate, Phase.shrink],
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )
