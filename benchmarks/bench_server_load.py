"""Both tool servers, as real processes with their outside layer replaced by
the test doubles, answering a burst of tool calls all in flight at once over
one session of the `mcp` client.  Every answer is checked against its
request (the same calls as tests/test_server_stress.py).

    .venv/bin/python benchmarks/bench_server_load.py [calls per burst]
"""

import asyncio
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from mcp_session import ServerSession  # noqa: E402
from test_server_stress import SERVERS, server_env  # noqa: E402


def burst(name, calls):
    config = SERVERS[name]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "tmp").mkdir()
        config.prepare(folder)
        requests = [config.request(i, folder) for i in range(calls)]
        start = time.perf_counter()
        session = ServerSession([str(TESTS / config.launcher)], folder, folder / "stderr.log", env=server_env(folder))
        started = time.perf_counter()
        try:
            async def all_at_once(s):
                return await asyncio.gather(*[s.call_tool(tool, arguments) for tool, arguments, _ in requests])

            results = session.call(all_at_once, timeout=600)
            answered = time.perf_counter()
            for (_, _, check), result in zip(requests, results):
                check(result)
        finally:
            session.close()
        assert list((folder / "tmp").iterdir()) == []
    total = answered - started
    print(f"{name:<12} start {started - start:6.2f} s   {calls} calls in flight answered in {total:6.2f} s"
          f"   ({total / calls * 1e3:6.2f} ms per call, {calls / total:7.1f} calls/s)")


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    for name in sorted(SERVERS):
        burst(name, calls)


if __name__ == "__main__":
    main()
