"""Output from threads that a tool's work starts on its own, as an LLM layer
does (a plain thread, a thread pool): nothing of the tool's context goes with
them.  Used by the servers' doubles; every line ends with a newline so that,
if it reached the protocol stream, the client would see it as one stray line
and the session would go on."""

import sys
import threading
from concurrent.futures import ThreadPoolExecutor


def _noise(tag, where, extra):
    print(f"{tag} printed from {where}", *extra, flush=True)
    sys.stdout.write(f"{tag} written from {where}\n")
    sys.stdout.writelines([f"{tag} lines from {where}\n"])
    sys.stdout.buffer.write(f"{tag} bytes from {where}\n".encode())
    sys.stdout.flush()


def print_from_threads(tag, *extra):
    """Print from a new thread, then from two workers of a new pool, and wait
    for them."""
    thread = threading.Thread(target=_noise, args=(tag, "a thread", extra))
    thread.start()
    thread.join()
    with ThreadPoolExecutor(max_workers=2) as pool:
        for done in [pool.submit(_noise, tag, f"pool worker {i}", extra) for i in range(2)]:
            done.result()
