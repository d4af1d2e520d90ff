"""One MCP client session with a server process, for the end-to-end tests of
both tool servers (the `mcp` package's own stdio client)."""

import asyncio
import sys
import threading
from datetime import timedelta
from pathlib import Path

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from server_env import server_env

TIMEOUT = 60  # seconds, for any one step against a server process


class ServerSession:
    """One MCP client session with a server process, kept open on an event loop
    in a background thread so that several tests can share it."""

    def __init__(self, args, cwd, errlog_path, env=None):
        self.errlog_path = errlog_path
        self.errlog = open(errlog_path, "w", encoding="utf-8")
        self.stray = []  # anything the client read that was not a valid message
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.params = StdioServerParameters(command=sys.executable, args=args, cwd=str(cwd),
                                            env={**server_env(), **(env or {})})
        self.session = None
        self.task = None
        self.init_result = self._submit(self._open(), TIMEOUT)

    def _submit(self, coro, timeout):
        future = asyncio.run_coroutine_threadsafe(asyncio.wait_for(coro, timeout), self.loop)
        return future.result(timeout + 5)

    async def _open(self):
        ready = asyncio.get_running_loop().create_future()
        self.stop = asyncio.Event()
        self.task = asyncio.create_task(self._hold(ready))
        return await ready

    async def _on_message(self, message):
        if isinstance(message, Exception):
            self.stray.append(message)

    async def _hold(self, ready):
        try:
            async with stdio_client(self.params, errlog=self.errlog) as (read, write):
                async with ClientSession(
                    read, write, read_timeout_seconds=timedelta(seconds=TIMEOUT),
                    message_handler=self._on_message,
                ) as session:
                    result = await session.initialize()
                    self.session = session
                    ready.set_result(result)
                    await self.stop.wait()
        except BaseException as e:
            if not ready.done():
                ready.set_exception(e)
            raise

    def call(self, make_coro, timeout=TIMEOUT):
        """Run `make_coro(session)` on the session's loop and return its result."""
        return self._submit(make_coro(self.session), timeout)

    def call_tool(self, name, arguments=None):
        return self.call(lambda s: s.call_tool(name, arguments or {}))

    def stderr_text(self):
        self.errlog.flush()
        return Path(self.errlog_path).read_text(encoding="utf-8", errors="replace")

    def close(self):
        try:
            if self.task is not None:
                self.loop.call_soon_threadsafe(self.stop.set)

                async def wait_task():
                    await self.task

                self._submit(wait_task(), TIMEOUT)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(TIMEOUT)
            self.loop.close()
            self.errlog.close()
