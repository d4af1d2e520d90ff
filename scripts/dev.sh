#!/usr/bin/env bash
# Developer entry point.
#   scripts/dev.sh setup          create .venv (Python 3.13) and build/install the package
#   scripts/dev.sh test [args]    setup, then run the whole test suite (args go to pytest)
# Re-running rebuilds only what changed (the CMake build tree is kept in build/).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find_python() {
    local candidates=(python3.13)
    local root="${PYENV_ROOT:-$HOME/.pyenv}"
    for p in "$root"/versions/3.13*/bin/python3.13; do [ -x "$p" ] && candidates+=("$p"); done
    candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)
    for c in "${candidates[@]}"; do
        if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$c" 2>/dev/null || echo "$c"
            return 0
        fi
    done
    echo "error: no Python 3.13 interpreter found (looked on PATH and under $root/versions)" >&2
    return 1
}

setup() {
    if ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
        local py
        py=$(find_python)
        rm -rf .venv
        "$py" -m venv .venv
    fi
    local pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
    "${pip[@]}" install 'scikit-build-core>=0.10' 'pybind11>=3,<4' 'cmake>=3.20' ninja
    "${pip[@]}" install --no-build-isolation '.[test]'
}

cmd="${1:-test}"
shift || true
case "$cmd" in
    setup) setup ;;
    test) setup; exec .venv/bin/python -m pytest "$@" ;;
    *) echo "usage: scripts/dev.sh setup|test [pytest args]" >&2; exit 2 ;;
esac
