"""A tool server process driven frame by frame over its standard input and
output, for the tests that write what no well-behaved client would (invalid
JSON, invalid UTF-8, unknown methods, huge frames)."""

import json
import os
import select
import subprocess
import sys
import time

from server_env import server_env

TIMEOUT = 60  # seconds, for any one answer


class RawServer:
    """A server process; every line it writes on standard output must be a
    JSON-RPC message (`read_message` fails the test otherwise)."""

    def __init__(self, args, cwd, stderr_path, env=None):
        self.stderr_path = stderr_path
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, cwd=cwd, env={**server_env(), **(env or {})})
        self.pending = bytearray()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_message(self, message):
        self.send(json.dumps(message).encode("utf-8") + b"\n")

    def read_message(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while (end := self.pending.find(b"\n")) < 0:
            remaining = deadline - time.monotonic()
            readable, _, _ = select.select([fd], [], [], max(remaining, 0))
            if not readable:
                raise TimeoutError(f"no message within {timeout} s")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError(f"the server closed its standard output (exit code {self.proc.poll()})")
            self.pending += chunk
        line = bytes(self.pending[:end])
        del self.pending[: end + 1]
        message = json.loads(line.decode("utf-8"))
        assert isinstance(message, dict) and message.get("jsonrpc") == "2.0", line[:200]
        return message

    def answer_to(self, request_id, timeout=TIMEOUT):
        """Reads up to the response (result or error) carrying `request_id`;
        returns it with the other messages read on the way."""
        others = []
        while True:
            message = self.read_message(timeout)
            if message.get("id") == request_id and ("result" in message or "error" in message):
                return message, others
            others.append(message)

    def request(self, request_id, method, params=None):
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send_message(message)
        return self.answer_to(request_id)

    def initialize(self):
        answer, _ = self.request("init", "initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "raw", "version": "0"}})
        self.send_message({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer["result"]

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def close(self):
        """Closes standard input, as a client that is done does; returns the
        exit code."""
        try:
            self.proc.stdin.close()
            return self.proc.wait(timeout=TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
