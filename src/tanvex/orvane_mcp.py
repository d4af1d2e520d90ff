"""Serve the "Orvane MCP" generation tools over standard input and output.

An MCP client starts the server with ``python -m tanvex.orvane_mcp``.  The
server itself lives in the extension module ``tanvex.musebridge``, which
cannot be run with ``-m``; this module imports it and runs its server.
"""

from tanvex import musebridge


def main() -> None:
    """Run the generation tool server until its client closes standard input."""
    musebridge.mcp.run()


if __name__ == "__main__":
    main()
