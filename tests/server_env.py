"""The environment a tool server process under test starts with."""

import os

from mcp.client.stdio import get_default_environment

# Set by the sanitizer run (scripts/dev.sh sanitize): a server process needs
# them too, and the stdio client starts servers with a minimal environment.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TANVEX_SANITIZED")


def server_env():
    env = get_default_environment()
    env.update({k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ})
    return env
