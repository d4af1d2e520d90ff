"""The shared native runtime: number text, argument binding, function metadata,
recursion guard.  Exercised through the internal `tanvex._probe` module."""

import inspect
import random
import struct
import sys
import threading
import typing

import pytest

from tanvex import _probe

from isolated import run_python

EDGE_FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e-4, 1e-5, 9.999e-5, 0.00012345, 1e15, 1e16,
    9999999999999998.0, 123456789012345678.0, 1e22, 1e23, 1.5e300, 5e-324,
    2.2250738585072014e-308, 1.7976931348623157e308, 2.0**53, 2.0**63, 1 / 3,
    2 / 3, 100.0, 1e-7, 12345.678, float("inf"), float("-inf"), float("nan"),
]


def test_float_text_matches_repr_on_edge_cases():
    for x in EDGE_FLOATS:
        assert _probe.float_text(x) == repr(x), x


def test_float_text_matches_repr_on_a_million_random_doubles():
    rng = random.Random(20261217)
    unpack = struct.Struct("<d").unpack
    pack = struct.Struct("<Q").pack
    mismatches = []
    for i in range(1_000_000):
        if i % 2:
            x = unpack(pack(rng.getrandbits(64)))[0]  # every bit pattern, any exponent
        else:
            x = rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-8, 20)
        if x != x:
            continue
        if _probe.float_text(x) != repr(x):
            mismatches.append(x)
    assert mismatches == []


@pytest.mark.parametrize(
    "value, code",
    [(float("inf"), "float('inf')"), (float("-inf"), "-float('inf')"),
     (float("nan"), "float('nan')"), (2.5, "2.5"), (1e-05, "1e-05")],
)
def test_float_code_spells_non_finite_values_as_runnable_text(value, code):
    assert _probe.float_code(value) == code
    back = eval(code)
    assert repr(back) == repr(value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _probe.echo(), "echo() takes at least 1 positional argument (0 given)"),
        (lambda: _probe.echo("a", None, 1, 2, 3), "echo() takes at most 4 positional arguments (5 given)"),
        (lambda: _probe.echo("a", z=1), "echo() got an unexpected keyword argument 'z'"),
        (lambda: _probe.echo("a", a="b"), "echo() got multiple values for keyword argument 'a'"),
        (lambda: _probe.echo(1), "Argument 'a' has incorrect type (expected str, got int)"),
        (lambda: _probe.echo(None), "Argument 'a' has incorrect type (expected str, got NoneType)"),
        (lambda: _probe.echo(type("S", (str,), {})("x")), "Argument 'a' has incorrect type (expected str, got S)"),
        (lambda: _probe.echo("a", []), "Argument 'b' has incorrect type (expected dict, got list)"),
        (lambda: _probe.echo("a", e=True), "Argument 'e' has incorrect type (expected int, got bool)"),
        (lambda: _probe.noargs(1), "noargs() takes no arguments (1 given)"),
        (lambda: _probe.noargs(x=1), "noargs() takes no keyword arguments"),
        (lambda: _probe.give([]), "Expected dict, got list"),
        (lambda: _probe.lookup("no_such_name"), "name 'no_such_name' is not defined"),
    ],
)
def test_call_errors_use_the_standard_messages(call, message):
    with pytest.raises((TypeError, NameError)) as info:
        call()
    assert str(info.value) == message


def test_binding_defaults_and_conversions():
    assert _probe.echo("x") == ("x", None, 1.5, False, 5)
    # float converts, bool takes the truth value, keyword-only by keyword
    assert _probe.echo("x", {}, 2, [1], e=7) == ("x", {}, 2.0, True, 7)
    assert type(_probe.echo("x", c=3)[2]) is float
    assert _probe.give(None) is None  # a None result passes
    assert _probe.lookup("len") is len  # built-ins after the module namespace


def test_functions_look_like_python_functions():
    f = _probe.echo
    assert f.__name__ == f.__qualname__ == "echo"
    assert f.__module__ == "tanvex._probe"
    assert f.__doc__ == "Return the bound arguments."
    assert f.__defaults__ == (None, 1.5, False)
    assert f.__kwdefaults__ == {"e": 5}
    assert f.__annotations__ == {"a": "str", "b": "Optional[dict]", "c": "float", "d": "bool", "e": "int", "return": "tuple"}
    assert f.__globals__ is vars(_probe)
    assert str(inspect.signature(f)) == "(a: 'str', b: 'Optional[dict]' = None, c: 'float' = 1.5, d: 'bool' = False, *, e: 'int' = 5) -> 'tuple'"
    assert typing.get_type_hints(f)["b"] == typing.Optional[dict]
    assert str(inspect.signature(f, eval_str=True)).startswith("(a: str, b: Optional[dict] = None")
    f.__dict__["extra"] = 1
    assert f.extra == 1
    assert inspect.iscoroutinefunction(_probe.wait) and not inspect.iscoroutinefunction(f)


def test_functions_bind_as_methods_and_static_methods():
    class Holder:
        echo = _probe.echo
        static = staticmethod(_probe.echo)

    h = Holder()
    bound = h.echo
    assert bound.__self__ is h and bound.__func__ is _probe.echo
    with pytest.raises(TypeError, match=r"Argument 'a' has incorrect type \(expected str, got Holder\)"):
        bound()
    assert h.static("z")[0] == "z"
    assert Holder.echo is _probe.echo


def _deep(n):
    x = {}
    for _ in range(n):
        x = {"k": x}
    return x


def test_deep_nesting_raises_recursion_error_on_any_thread():
    data = _deep(100_000)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)  # the native guard must not rely on the Python limit
    try:
        with pytest.raises(RecursionError):
            _probe.nesting_depth(data)
        errors = []

        def worker():
            try:
                _probe.nesting_depth(data)
            except RecursionError as e:
                errors.append(e)

        t = threading.Thread(target=worker)
        t.start()
        t.join()
        assert len(errors) == 1
    finally:
        sys.setrecursionlimit(limit)
    assert _probe.nesting_depth([{"a": [1]}, 2]) == 3


def test_deep_nesting_in_a_small_thread_stack_survives():
    code = (
        "import sys, threading\n"
        "threading.stack_size(512 * 1024)\n"
        "sys.setrecursionlimit(10**6)\n"
        "from tanvex import _probe\n"
        "x = {}\n"
        "for _ in range(100000): x = {'k': x}\n"
        "out = []\n"
        "def run():\n"
        "    try: _probe.nesting_depth(x)\n"
        "    except RecursionError: out.append('ok')\n"
        "t = threading.Thread(target=run); t.start(); t.join()\n"
        "print(out[0])\n"
    )
    assert run_python(code).strip() == "ok"
