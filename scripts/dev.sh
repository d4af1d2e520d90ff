#!/usr/bin/env bash
# Developer entry point.
#   scripts/dev.sh setup           create .venv (Python 3.13) and build/install the package
#   scripts/dev.sh test [args]     setup, then run the whole test suite (args go to pytest)
#   scripts/dev.sh run MODEL [DATA] setup, then solve an example model and print its status,
#                                  objective value and nonzero solution (MODEL may be a
#                                  folder holding model.json and data.json, e.g. examples/diet)
#   scripts/dev.sh bench [SHAPE] [n ...]  setup with the benchmark extra (PuLP, Pyomo,
#                                  linopy), then run benchmarks/bench_SHAPE.py side by side with
#                                  them (SHAPE: basic_model, the default, transport, bound_rows
#                                  or joins)
#   scripts/dev.sh fuzz [N]        setup, then a long fuzz run: N fresh random hostile models
#                                  (default 20000) through tests/fuzz_models.py, and N random
#                                  linear models and N random models with logical forms
#                                  checked against brute force (tests/test_brute_force_optima.py),
#                                  and N random models reading tuple fields (tests/test_tuple_fields.py);
#                                  the suite runs a fixed-seed share of each
#   scripts/dev.sh check           what CI runs: `test`, then `sanitize`
#   scripts/dev.sh sanitize [args] build the extensions with AddressSanitizer and
#                                  UndefinedBehaviorSanitizer into .venv-asan (its own
#                                  build folder), then run the whole suite there; any
#                                  sanitizer report fails the run
# Each environment has its own CMake build tree, kept between runs: build/ for .venv,
# build-asan/ for .venv-asan (a plain `pip install .` builds in a temporary folder of
# its own and touches neither), so re-running rebuilds only what changed.  A build
# shows a line per stage and the compiler's progress ("[done/total] ..." lines); pip's
# whole output is kept in build/install.log (build-asan/install.log) and shown when
# the install fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# say TEXT: a stage line, on standard error (standard output is the command's own).
say() { echo "dev.sh: $*" >&2; }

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

# make_venv DIR: a Python 3.13 virtual environment with the build tools.
make_venv() {
    local venv="$1"
    if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
        local py
        py=$(find_python)
        say "creating $venv with $py"
        rm -rf "$venv"
        "$py" -m venv "$venv"
    fi
    say "installing the build tools into $venv"
    "$venv/bin/python" -m pip --disable-pip-version-check -q install \
        'scikit-build-core>=0.10' 'pybind11>=3,<4' 'cmake>=3.20' ninja
}

# install_package VENV FOLDER TARGET [pip options]: build the package in
# FOLDER/{wheel_tag} (a build tree kept between runs) and install TARGET
# ('.[test]', ...) with its dependencies into VENV.  Shows scikit-build-core's
# stage lines and ninja's progress lines; the whole output goes to
# FOLDER/install.log, shown (its end) when the install fails.
install_package() {
    local venv="$1" folder="$2" target="$3" status=0
    shift 3
    local log="$folder/install.log"
    mkdir -p "$folder"
    if compgen -G "$folder/*/build.ninja" >/dev/null; then
        say "building tanvex in $folder/ (only what changed) and installing it into $venv"
    else
        say "building tanvex in $folder/ and installing it into $venv: a first build, a few minutes"
    fi
    "$venv/bin/python" -m pip --disable-pip-version-check -v install --no-build-isolation \
        -C "build-dir=$folder/{wheel_tag}" "$@" "$target" 2>&1 | tee "$log" \
        | { grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] |Installing collected packages)' | sed -u 's/^ */    /' >&2 || true; } \
        || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 300 "$log" >&2
        say "the build or install failed (status $status); pip's whole output: $log"
        return "$status"
    fi
}

setup() {
    make_venv .venv
    install_package .venv build "$1"
}

sanitize() {
    make_venv .venv-asan
    local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    install_package .venv-asan build-asan '.[test]' -C cmake.build-type=RelWithDebInfo \
        -C "cmake.define.CMAKE_CXX_FLAGS=$flags" \
        -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
    say "running the test suite under AddressSanitizer and UBSan (.venv-asan)"
    # The interpreter is not instrumented: the runtime is preloaded, and leak
    # detection is off (the interpreter keeps much of its memory until exit).
    # Child processes (servers, isolated checks) inherit these variables.
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:abort_on_error=0:exitcode=86" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    TANVEX_SANITIZED=1 \
        .venv-asan/bin/python -m pytest "$@"
}

cmd="${1:-test}"
shift || true
case "$cmd" in
    setup) setup '.[test]' ;;
    test) setup '.[test]'; say "running the test suite"; exec .venv/bin/python -m pytest "$@" ;;
    run) setup '.[test]'; say "solving $*"; exec .venv/bin/python examples/solve.py "$@" ;;
    bench)
        setup '.[test,bench]'
        shape=basic_model
        case "${1:-}" in basic_model|transport|bound_rows|joins) shape="$1"; shift ;; esac
        exec .venv/bin/python "benchmarks/bench_$shape.py" "$@" ;;
    sanitize) sanitize "$@" ;;
    fuzz)
        setup '.[test]'
        n="${1:-20000}"
        # Memory capped at 8 GB: a runaway allocation is a MemoryError, which
        # the fuzz run reports, not a machine out of memory.
        (ulimit -v $((8 * 1024 * 1024)); TANVEX_FUZZ_EXAMPLES="$n" .venv/bin/python tests/fuzz_models.py)
        TANVEX_FUZZ_EXAMPLES="$n" exec .venv/bin/python -m pytest -q tests/test_brute_force_optima.py \
            tests/test_tuple_fields.py tests/test_tuple_values.py ;;
    check)
        setup '.[test]'
        say "running the test suite"
        .venv/bin/python -m pytest
        sanitize -q ;;
    *) echo "usage: scripts/dev.sh setup|test|run|bench|fuzz|check|sanitize [args]" >&2; exit 2 ;;
esac
