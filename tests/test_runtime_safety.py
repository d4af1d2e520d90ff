"""What no caller can break: threads racing for first use, recursion through
our own functions, hostile keys and conversions, missing interpreter
resources.  Checks that could hang or crash the interpreter run in a
process of their own."""

import json
import logging
import os
import textwrap
import threading

import pytest

import tanvex._probe as probe
import tanvex.sparseforge as sf

from isolated import run_python

G = sf.SciPyCSCCodeGenerator


def gen():
    return G({"declarations": [], "constraints": []}, {}, logging.getLogger("test.safety"))


def register(g, *names):
    for n in names:
        g.var_indices[n] = len(g.var_names)
        g.var_names.append(n)


def test_first_index_evaluations_on_many_threads_do_not_deadlock():
    code = textwrap.dedent("""
        import threading
        import tanvex.sparseforge as sf
        g = sf.SciPyCSCCodeGenerator({"declarations": []}, {})
        barrier = threading.Barrier(8)
        out = []
        def work():
            barrier.wait()
            out.append(g._eval_index("i + 1", {"i": 1}))
        ts = [threading.Thread(target=work) for _ in range(8)]
        for t in ts: t.start()
        for t in ts: t.join()
        print(sorted(out))
    """)
    for _ in range(5):
        assert run_python(code, timeout=30).strip() == "[2, 2, 2, 2, 2, 2, 2, 2]"


def test_unbounded_recursion_through_our_functions_raises_recursion_error():
    out = run_python(textwrap.dedent("""
        import tanvex.sparseforge as sf
        g = sf.SciPyCSCCodeGenerator({"declarations": []}, {})
        g._resolve_param_value = g._lookup_var_or_param
        try:
            g._lookup_var_or_param("x", None, {})
        except RecursionError:
            print("RecursionError")
    """))
    assert out.strip() == "RecursionError"


def test_without_a_free_dict_watcher_lookups_stay_right():
    out = run_python(textwrap.dedent("""
        import warnings
        import _testcapi
        for _ in range(6):
            try:
                _testcapi.add_dict_watcher(0)
            except Exception:
                break
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tanvex.sparseforge as sf
        print([str(w.message) for w in caught])
        g = sf.SciPyCSCCodeGenerator({"declarations": []}, {})
        for n in ["x_(1)", "y_(7)", "z_(3)"]:
            g.var_indices[n] = len(g.var_names); g.var_names.append(n)
        print(g._resolve_variable("x", [1]))
        del g.var_indices["y_(7)"]
        g.var_indices["x_(2)"] = 3
        print(g._resolve_variable("x", [2]))
        print(g._lookup_var_or_param("x", [2], {}))
    """))
    lines = out.splitlines()
    assert "no dict watcher slot is free" in lines[0]
    assert lines[1:] == ["(True, 'x_(1)', False)", "(True, 'x_(2)', False)", "(True, 'x_(2)', False)"]


HOSTILE_DICT_KEY = """
import logging, tanvex.sparseforge as sf
g = sf.SciPyCSCCodeGenerator({{"declarations": []}}, {{}})
lg = logging.getLogger("tanvex.sparseforge")
target = {target}
class Evil:
    def __hash__(self):
        return hash({name!r})
    def __eq__(self, other):
        d = dict(target.__dict__)
        target.__dict__ = {{k: v for k, v in d.items() if k is not self}}
        return False
target.__dict__[Evil()] = 1
for _ in range(3):
    {call}
print("survived")
"""


@pytest.mark.parametrize("target, name, call", [
    ("lg", "disabled", "g._resolve_variable('x', None)"),
    ("lg", "_cache", "g._resolve_variable('x', None)"),
    ("g", "_indent", "g._add_code_line('x = 1')"),
    ("g", "scipy_code_lines", "g._add_code_line('x = 1')"),
])
def test_keys_that_rebind_an_instance_dict_while_compared(target, name, call):
    # The debug allocator fills freed memory, so reading a freed dict fails.
    code = HOSTILE_DICT_KEY.format(target=target, name=name, call=call)
    assert run_python(code, timeout=60, env={"PYTHONMALLOC": "malloc_debug"}).strip() == "survived"


def test_bound_defaults_are_owned_while_earlier_arguments_convert():
    out = run_python(textwrap.dedent("""
        import tanvex._probe as probe
        defaults = probe.echo.__kwdefaults__
        defaults["e"] = int("1" + "0" * 30)  # a heap int held only by the dict
        class Rebinds:
            def __float__(self):
                defaults["e"] = 0
                return 2.0
        print(probe.echo("a", None, Rebinds()))
    """), env={"PYTHONMALLOC": "malloc_debug"})
    assert out.strip() == "('a', None, 2.0, False, %d)" % 10 ** 30


def test_the_function_type_cannot_be_instantiated():
    with pytest.raises(TypeError, match="cannot create 'tanvex.function' instances"):
        type(G._indent)()


def test_a_cleared_function_refuses_calls():
    # What the collector does to a function caught in a cycle: its clear slot
    # runs while the object lives on.
    out = run_python(textwrap.dedent("""
        import ctypes, tanvex._probe as probe
        get = ctypes.pythonapi.PyType_GetSlot
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        f = probe.echo
        ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get(type(f), 51))(f)  # Py_tp_clear
        print(repr(f).startswith("<function echo"))
        for call in (lambda: f("a", None, 1.5, False), lambda: f("a", None, 1.5)):
            try:
                call()
            except TypeError as e:
                print(e)
    """))
    assert out.split("\n")[:3] == ["True"] + ["echo() cannot be called: the function was cleared"] * 2


def test_small_thread_stacks_still_recurse():
    results = []

    def work():
        nested = 0
        for _ in range(50):
            nested = [nested]
        results.append(probe.nesting_depth(nested))
        g = gen()
        register(g, "x_1")
        results.append(g._lookup_var_or_param("x", [1], {}))

    old = threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert results == [50, (True, "x_1", False)]


def test_replaced_standard_code_of_the_logger_is_obeyed():
    lg = logging.getLogger("tanvex.sparseforge")
    lines = []

    class Rec(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    h = Rec(0)
    level = lg.level
    lg.addHandler(h)
    lg.setLevel(logging.WARNING)
    assert not lg.isEnabledFor(logging.DEBUG)  # the answer is now in the logger's cache
    original = logging.Logger.isEnabledFor.__code__
    logging.Logger.isEnabledFor.__code__ = (lambda self, level: True).__code__
    try:
        gen()._resolve_variable("x", None)
    finally:
        logging.Logger.isEnabledFor.__code__ = original
        lg.removeHandler(h)
        lg.setLevel(level)
    assert lines == ["[resolve_variable] Scalar variable not found: x"]


def test_attribute_errors_other_than_missing_propagate():
    class Strict(G):
        @property
        def lower_bounds(self):
            raise ValueError("no bounds here")

        @lower_bounds.setter
        def lower_bounds(self, value):
            pass

    g = Strict({"declarations": []}, {})
    with pytest.raises(ValueError, match="no bounds here"):
        g._add_variable("b")


def test_keys_that_shorten_the_list_while_hashed():
    items = []

    class Shrinks(str):
        def __hash__(self):
            items.clear()
            return str.__hash__(self)

    items.extend([Shrinks("a"), 1, "b", 2])
    assert gen()._convert_flat_kv_to_dict(items) == {"a": 1, "b": 2}


def test_numbering_hints_are_out_of_reach():
    g = gen()
    g._add_variable("b")
    g._add_variable("b")
    with pytest.raises(TypeError):
        g._column_numbering_hints[2]["b"] = 2 ** 63 - 1
    g._column_numbering_hints = [g.var_indices, 0, {"b": 2 ** 63 - 1}]  # another object: made again
    assert g._add_variable("b") == ("b_2", 2)


# One generator, one program at a time: four threads calling generate_code on
# one generator at once (twenty times, a fresh generator each time) get
# exactly one program, the single thread's, and refusals; a call that comes
# after the program was returned is refused too.  Four generators on four
# threads each give the program.  Before, the threads' programs mixed (one
# thread's header and data lines in another's program) and the others met
# "Duplicate column name ...".
SHARED_GENERATOR = r"""
import collections, json, sys, threading
from pathlib import Path
from tanvex import model_json
from tanvex.sparseforge import SciPyCSCCodeGenerator as G

folder = Path(sys.argv[1]) / "transport"
model, data = (model_json.load(folder / f"{part}.json") for part in ("model", "data"))
single = G(model, data).generate_code()
sys.setswitchinterval(1e-6)

def run(generators):
    out = [None] * 4
    barrier = threading.Barrier(4)
    def work(k):
        barrier.wait()
        try:
            out[k] = "the program" if generators[k].generate_code() == single else "another program"
        except Exception as e:
            out[k] = f"{type(e).__name__}: {e}"
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    return out

shared, separate = collections.Counter(), collections.Counter()
for _ in range(20):
    gen = G(model, data)
    out = run([gen] * 4)
    shared[f"{out.count('the program')} program(s)"] += 1
    shared.update(o for o in out if o != "the program")
    separate.update(run([G(model, data) for _ in range(4)]))
print(json.dumps([shared, separate]))
"""

IN_USE = ("RuntimeError: This generator is already generating a program on another thread; a generator generates "
          "one program at a time: make one generator per thread")
GENERATED = ("RuntimeError: This generator has already generated its program; a generator generates one program: "
             "make a new generator for another")
AGAIN = ("RuntimeError: generate_code was called on this generator while it is generating a program (from code "
         "that generation runs); a generator generates one program at a time")


def test_one_generator_on_four_threads_gives_one_program_and_refusals():
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    shared, separate = json.loads(run_python(SHARED_GENERATOR, examples, timeout=300))
    assert shared.pop("1 program(s)") == 20
    assert set(shared) <= {IN_USE, GENERATED} and sum(shared.values()) == 60
    assert separate == {"the program": 80}


# The refusals, each at a moment held open: while generate_code runs on one
# thread (held inside its objective phase), generate_code and a phase called
# from another thread, and generate_code called again from the generation's
# own thread, are refused at once; the held generation goes on and gives the
# program.  A generation that ends in an error (a BaseException too) leaves
# the generator free.
HELD = r"""
import json, sys, threading
from pathlib import Path
from tanvex import model_json
from tanvex.sparseforge import SciPyCSCCodeGenerator as G

folder = Path(sys.argv[1]) / "transport"
model, data = (model_json.load(folder / f"{part}.json") for part in ("model", "data"))
single = G(model, data).generate_code()
seen = {}

def attempt(key, call):
    try:
        call()
        seen[key] = "went ahead"
    except BaseException as e:
        seen[key] = f"{type(e).__name__}: {e}"

gen = G(model, data)
def held_objective():
    for key, call in (("another thread's generate_code", gen.generate_code),
                      ("another thread's phase", gen._build_variables)):
        t = threading.Thread(target=attempt, args=(key, call))
        t.start()
        t.join(60)
    attempt("generate_code again on this thread", gen.generate_code)
    return G._build_objective(gen)
gen._build_objective = held_objective
seen["held generation"] = "the program" if gen.generate_code() == single else "another program"
attempt("generate_code after the program", gen.generate_code)

for error in (ValueError, KeyboardInterrupt):
    failing = G(model, data)
    def fail(error=error):
        raise error("stop")
    failing._build_constraints = fail
    attempt(f"a generation that raised {error.__name__}", failing.generate_code)
    t = threading.Thread(target=attempt, args=(f"then a phase on another thread ({error.__name__})",
                                              lambda: G._build_objective(failing)))
    t.start()
    t.join(60)
print(json.dumps(seen))
"""


def test_a_generator_in_use_refuses_other_calls_at_once_and_is_free_after_an_error():
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
    assert json.loads(run_python(HELD, examples, timeout=120)) == {
        "another thread's generate_code": IN_USE,
        "another thread's phase": IN_USE,
        "generate_code again on this thread": AGAIN,
        "held generation": "the program",
        "generate_code after the program": GENERATED,
        "a generation that raised ValueError": "ValueError: stop",
        "then a phase on another thread (ValueError)": "went ahead",
        "a generation that raised KeyboardInterrupt": "KeyboardInterrupt: stop",
        "then a phase on another thread (KeyboardInterrupt)": "went ahead",
    }
