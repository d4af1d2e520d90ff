"""Serve the "Tanvex MCP" solve tools over standard input and output.

An MCP client starts the server with ``python -m tanvex.tanvex_mcp``.  The
server itself lives in the extension module ``tanvex.solvebridge``, which
cannot be run with ``-m``; this module imports it and runs its server.
"""

from tanvex import solvebridge


def main() -> None:
    """Run the solve tool server until its client closes standard input."""
    solvebridge.mcp.run()


if __name__ == "__main__":
    main()
