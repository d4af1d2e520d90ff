"""What a model can make the generator allocate, and what its caches keep:
domains past the limit are refused before anything is built, ranges that are
only walked are never built, expressions whose shared nodes make trees too
large to walk are refused before any is walked, the cache of tuple-keyed
tables keeps only the tables in use, and the thread-local state that a
MemoryError needs is made before memory can run out."""

import json
import os
import weakref

import pytest

from isolated import run_python, run_python_capped
from opl_nodes import binop, con, name, num
from tanvex.sparseforge import SciPyCSCCodeGenerator

# ---------------------------------------------------------------------------
# Domains past the limit (run in a child whose memory is capped, so that a
# regression that builds a two-billion-item list fails instead of taking the
# machine down)

DOMAIN_CASES = r"""
import json
from tanvex.sparseforge import SciPyCSCCodeGenerator

def num(v): return {"type": "number", "value": v}
def name(n): return {"type": "name", "value": n}
def rs(start, end): return {"type": "range_specifier", "start": num(start), "end": end if isinstance(end, dict) else num(end)}
def it(var, rng): return {"iterator": var, "range": rng}
def rdim(start, end): return {"type": "range_index", "start": num(start), "end": num(end)}

NAMED_R = {"type": "named_range", "name": "R"}
DECLS = [
    {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")},
    {"type": "typed_set", "name": "Empty", "value": []},
]

def gen():
    return SciPyCSCCodeGenerator({"declarations": DECLS, "constraints": [], "objective": {}}, {"n": 2**31})

def dvar(*dims):
    names = []
    decl = {"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": list(dims)}
    g = gen()
    g._emit_symbolic_expr = lambda expr: str(expr["value"])  # the bound texts of the comment line
    g._handle_indexed_variable_declaration(decl, names, [], [])
    return len(names)

def variables_phase():
    g = SciPyCSCCodeGenerator({"declarations": DECLS + [{"type": "dvar_indexed", "name": "x", "var_type": "int",
                                                         "dimensions": [{"type": "named_range_dimension", "name": "R"}]}],
                               "constraints": [], "objective": {}}, {"n": 2**31})
    g._build_variables()

CASES = {
    "unrolled range": lambda: gen()._unroll_iterators([it("i", rs(1, 2**31))]),
    "unrolled named range": lambda: gen()._unroll_iterators([it("i", NAMED_R)]),
    "unrolled range past any index": lambda: gen()._unroll_iterators([it("i", rs(1, 10**30))]),
    "unrolled range one past the limit": lambda: gen()._unroll_iterators([it("i", rs(0, 10**8))]),
    "dynamic range": lambda: gen()._iterate_iterators_dynamic([it("i", rs(1, 2**31))], {}),
    "dynamic named range": lambda: gen()._iterate_iterators_dynamic([it("i", NAMED_R)], {}),
    "dynamic range at the limit is walked, not built": lambda: gen()._iterate_iterators_dynamic(
        [it("i", rs(1, 10**8)), it("j", {"type": "bogus"})], {}),
    "dvar range": lambda: dvar(rdim(1, 2**31)),
    "dvar named range": lambda: dvar({"type": "named_range_dimension", "name": "R"}),
    "dvar product": lambda: dvar(rdim(1, 20000), rdim(1, 20000)),
    "dvar at the limit with an empty set": lambda: dvar(rdim(1, 10**8), {"type": "named_set_dimension", "name": "Empty"}),
    "variables phase": variables_phase,
}
out = {}
for key, case in CASES.items():
    try:
        out[key] = ["returned", repr(case())[:200]]
    except Exception as e:
        out[key] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""

PER_DOMAIN = "elements; the limit is 100000000 elements per domain"
HUGE = 10**30

EXPECTED = {
    "unrolled range": f"Domain too large: the range of iterator 'i' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    "unrolled named range": f"Domain too large: range 'R' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    "unrolled range past any index": f"Domain too large: the range of iterator 'i' (1..{HUGE}) holds {HUGE} {PER_DOMAIN}",
    "unrolled range one past the limit":
        f"Domain too large: the range of iterator 'i' (0..100000000) holds 100000001 {PER_DOMAIN}",
    "dynamic range": f"Domain too large: the range of iterator 'i' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    "dynamic named range": f"Domain too large: range 'R' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    # The outer range is accepted and walked; the inner iterator's error ends it.
    "dynamic range at the limit is walked, not built": "Semantic Error: Unsupported iterator range type type: bogus",
    "dvar range": f"Domain too large: an index range of 'x' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    "dvar named range": f"Domain too large: range 'R' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
    "dvar product": "Domain too large: 'x' is indexed by 400000000 combinations of its index sets; "
                    "the limit is 100000000 per declaration",
    "variables phase": f"Domain too large: range 'R' (1..2147483648) holds 2147483648 {PER_DOMAIN}",
}


@pytest.fixture(scope="module")
def domain_outcomes():
    return json.loads(run_python_capped(DOMAIN_CASES, memory_mb=1024, timeout=300))


@pytest.mark.parametrize("case", sorted(EXPECTED))
def test_domain_past_the_limit_is_refused_before_it_is_built(domain_outcomes, case):
    assert domain_outcomes[case] == ["SemanticError", EXPECTED[case]]


def test_index_range_at_the_limit_with_an_empty_set_makes_nothing(domain_outcomes):
    assert domain_outcomes["dvar at the limit with an empty set"] == ["returned", "0"]


# ---------------------------------------------------------------------------
# Column counts past what the model may have, or past what the memory left
# to the process holds (a child capped at 1 GB: 8 million columns need at
# least 2 GB), are refused before a column is made.

COLUMN_CASES = r"""
import json, resource
from tanvex.sparseforge import SciPyCSCCodeGenerator

def num(v): return {"type": "number", "value": v}
def dvar(name, n): return {"type": "dvar_indexed", "name": name, "var_type": "float",
                           "dimensions": [{"type": "range_index", "start": num(1), "end": num(n)}]}
over_set = {"type": "dvar_indexed", "name": "s", "var_type": "float",
            "dimensions": [{"type": "named_set_dimension", "name": "S"}]}
CASES = {
    "past the memory": ([dvar("x", 8_000_000)], {}),
    "past the memory, over a set": ([{"type": "set_declaration", "name": "S"}, over_set], {"S": range(8_000_000)}),
    "past the count of all declarations": ([dvar("x", 10), dvar("y", 10**8)], {}),
    "within both": ([dvar("x", 200_000)], {}),
}
out = {}
for key, (decls, data) in CASES.items():
    gen = SciPyCSCCodeGenerator({"declarations": decls, "constraints": [], "objective": {}}, data)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        gen._build_variables()
        out[key] = ["returned", len(gen.var_names)]
    except Exception as e:
        out[key] = [type(e).__name__, str(e)]
    out[key].append((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)  # MB more at the peak
    del gen
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def column_outcomes():
    return json.loads(run_python_capped(COLUMN_CASES, memory_mb=1024, timeout=300))


@pytest.mark.parametrize("case, name, count", [("past the memory", "x", 8_000_000),
                                               ("past the memory, over a set", "s", 8_000_000)])
def test_columns_past_the_memory_are_refused_before_any_is_made(column_outcomes, case, name, count):
    kind, message, grown_mb = column_outcomes[case]
    assert kind == "SemanticError" and grown_mb < 50
    head = f"Too many columns: '{name}' declares {count} columns, which need at least 2.9 GB (360 bytes a column); "
    assert message.startswith(head + "this process can allocate ") and message.endswith(" GB more")


def test_columns_past_the_count_of_the_model_are_refused(column_outcomes):
    assert column_outcomes["past the count of all declarations"][:2] == [
        "SemanticError", "Too many columns: 'y' declares 100000000 columns, which makes 100000010 with those "
        "declared before it; the limit is 100000000 columns in all"]


def test_columns_within_both_are_made(column_outcomes):
    assert column_outcomes["within both"][:2] == ["returned", 200_000]


# ---------------------------------------------------------------------------
# Expressions whose nodes are shared: a tree of 2^depth leaves held in
# 2 * depth + 1 references (in a child whose memory is capped: walked as
# trees, they would neither end nor fit)

SHARED = r"""
from tanvex.sparseforge import SciPyCSCCodeGenerator
from tanvex.semantic_error import SemanticError

y, one = {"type": "name", "value": "y"}, {"type": "number", "value": 1}

def shared(depth):
    n = y
    for _ in range(depth):
        n = {"type": "binop", "op": "+", "left": n, "right": n}
    return n

def model(objective, *sides):
    return {"declarations": [{"type": "dvar", "name": "y", "var_type": "float+"}],
            "objective": {"type": "minimize", "expression": objective},
            "constraints": [{"type": "constraint", "op": ">=", "left": side, "right": one} for side in sides]}

listed = {"type": "constraint", "op": ">=", "left": shared(22), "right": one}
many = model(one)
many["constraints"] = [listed] * 1000
for ast in (model(shared(40)), model(y, y, shared(40)), many, model(shared(200))):
    try:
        SciPyCSCCodeGenerator(ast, {}).generate_code()
        print("generated")
    except SemanticError as e:
        print(e)
"""

LIMIT = "; a model's expressions may expand to at most 10000000 more"


def test_shared_nodes_past_the_limit_are_refused_before_they_are_walked():
    assert run_python_capped(SHARED, timeout=60).splitlines() == [
        "The objective expands to 2199023255551 nodes as a tree, 2199023255470 more than the 81 it holds "
        "(its nodes are shared)" + LIMIT,
        "Constraint 2 of the model expands to 2199023255553 nodes as a tree, which brings the objective and the "
        "constraints up to it to 2199023255557 nodes, 2199023255470 more than the 87 they hold (their nodes are "
        "shared)" + LIMIT,
        # One constraint listed many times: each is walked.
        "Constraint 2 of the model expands to 8388609 nodes as a tree, which brings the objective and the "
        "constraints up to it to 16777219 nodes, 16777170 more than the 49 they hold (their nodes are shared)" + LIMIT,
        "The objective expands to more than 18446744073709551614 nodes as a tree, far more than the 401 it holds "
        "(its nodes are shared)" + LIMIT,
    ]


def shared(depth):
    n = name("y")
    for _ in range(depth):
        n = binop("+", n, n)
    return n


def written_out(depth):
    return name("y") if depth == 0 else binop("+", written_out(depth - 1), written_out(depth - 1))


@pytest.mark.parametrize("place", ["objective", "constraint", "listed"])
def test_shared_nodes_within_the_limit_give_the_program_of_the_trees(place):
    def program(make):
        ast = {"declarations": [{"type": "dvar", "name": "y", "var_type": "float+"}],
               "objective": {"type": "minimize", "expression": make(10) if place == "objective" else name("y")},
               "constraints": []}
        if place == "constraint":
            ast["constraints"] = [con(">=", make(10), num(1))]
        elif place == "listed":  # one constraint three times, or three alike
            alike = [con(">=", make(3), num(1))] * 3 if make is shared else [con(">=", make(3), num(1)) for _ in range(3)]
            ast["constraints"] = alike
        return SciPyCSCCodeGenerator(ast, {}).generate_code()

    assert program(shared) == program(written_out)


# ---------------------------------------------------------------------------
# The cache of tuple-keyed tables


class Tag:
    """A key that can be weakly referenced, to see whether a table is alive."""


def table(with_tuple_key):
    tag = Tag()
    t = {f"k{i}": float(i) for i in range(100)}
    t[tag] = -1.0
    if with_tuple_key:
        t[("a", 1)] = 42.0
    return t, weakref.ref(tag)


def test_tuple_key_cache_keeps_only_the_tables_in_use():
    gen = SciPyCSCCodeGenerator({"declarations": [], "constraints": [], "objective": {}}, {})
    alive = []
    for i in range(200):
        for name in ("p", "q"):
            with_tuple_key = (i + len(name)) % 3 == 0
            gen.data_dict[name], ref = table(with_tuple_key)
            alive.append(ref)
            # The answer follows the current table, and a second look uses the cache.
            for _ in range(2):
                got = gen._resolve_parameter(name, ["a", 1], {}, True)
                assert got == (False, 42.0 if with_tuple_key else 0.0, False)
    assert sum(ref() is not None for ref in alive) == 2  # the current "p" and "q" tables
    assert len(gen._tuple_key_dicts.snapshot()) <= 2


# ---------------------------------------------------------------------------
# Thread-local state made before work: the dynamic linker allocates a
# library's thread-local block on a thread's first use of it, and ends the
# process when it cannot ("cannot allocate memory for thread-local data"),
# which libstdc++'s exception globals met at the first throw of a thread whose
# memory was gone, instead of a MemoryError.

THREAD_BLOCKS = r"""
import ctypes, json, threading

class PhdrInfo(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

VISIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)
iterate = ctypes.CDLL(None).dl_iterate_phdr
iterate.argtypes = [VISIT, ctypes.c_void_p]
OURS = ("libstdc++", "sparseforge", "solvebridge", "musebridge")

def missing_blocks():
    # The C++ runtime's and our modules' thread-local blocks not yet made on
    # this thread (tls_data is null until the thread has its block).
    missing = []
    def visit(info, size, data):
        name = (info.contents.name or b"").decode().rsplit("/", 1)[-1]
        if info.contents.tls_modid and not info.contents.tls_data and name.startswith(OURS):
            missing.append(name)
        return 0
    iterate(VISIT(visit), None)
    return sorted(missing)

import tanvex.sparseforge, tanvex.solvebridge, tanvex.musebridge
from tanvex.sparseforge import SciPyCSCCodeGenerator

out = {"main, once imported": missing_blocks()}
def worker():
    SciPyCSCCodeGenerator({"declarations": [], "constraints": [], "objective": {}}, {})
    out["a thread, after its first call"] = missing_blocks()
thread = threading.Thread(target=worker)
thread.start()
thread.join()
print(json.dumps(out))
"""


def test_thread_local_blocks_are_made_before_work():
    assert json.loads(run_python(THREAD_BLOCKS)) == {"main, once imported": [],
                                                     "a thread, after its first call": []}


# A fresh process whose address space is capped 3 GiB above its size, given
# one declaration of eleven million columns: refused by the column budget
# now; the process was ended with exit status 127 before.
EXHAUSTED = r"""
import resource
from tanvex.sparseforge import SciPyCSCCodeGenerator
with open("/proc/self/status") as f:
    vm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
cap = vm_kb * 1024 + 3 * 2**30
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
def num(v): return {"type": "number", "value": v}
decl = {"type": "dvar_indexed", "name": "x", "var_type": "float",
        "dimensions": [{"type": "range_index", "start": num(1), "end": num(11_000_000)}]}
try:
    SciPyCSCCodeGenerator({"declarations": [decl], "constraints": [], "objective": {}}, {}).generate_code()
    print("returned")
except Exception as e:
    print(type(e).__name__)
"""


@pytest.mark.skipif(bool(os.environ.get("TANVEX_SANITIZED")), reason="the sanitizer maps its shadow memory past any cap")
def test_a_model_past_the_memory_under_a_cap_is_an_exception():
    assert run_python(EXHAUSTED, timeout=600).split() in (["SemanticError"], ["MemoryError"])


# A fresh process generating the basic model (n = 300, 180,000 columns) under
# a cap a few tens of MiB above its size, so that memory runs out at some
# step of the generation: the generation ends in a MemoryError (or succeeds
# at the larger caps), and every dict the generator holds is whole after it:
# its length is the number of keys iterated, each key is found, the keys
# sort and every item pops.  Growing a dict through CPython 3.13.0's
# PyDict_SetDefault (once used to register columns) left `var_indices`
# counting keys it did not hold (a SystemError "... returned a result with an
# exception set", then a segmentation fault on sorting or popping).
CAPPED_GENERATION = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
from bench_basic_model import basic_model
from tanvex.sparseforge import SciPyCSCCodeGenerator

gen = SciPyCSCCodeGenerator(basic_model(300), {})
with open("/proc/self/status") as f:
    vm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_kb * 1024 + int(sys.argv[2]) * 2**20, hard))
try:
    gen.generate_code()
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__ if type(e) is MemoryError else f"{type(e).__name__}: {e}"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

dicts, seen, todo = [], set(), [vars(gen)]
while todo:
    o = todo.pop()
    if id(o) in seen:
        continue
    seen.add(id(o))
    if isinstance(o, dict):
        dicts.append(o)
        todo.extend(o.values())
    elif isinstance(o, (list, tuple)):
        todo.extend(o)
broken = []
for d in dicts:
    keys = list(d)
    whole = len(keys) == len(d) and all(k in d for k in keys)
    if whole:
        sorted(keys, key=repr)
        popped = 0
        while d:
            d.popitem()
            popped += 1
        whole = popped == len(keys)
    if not whole:
        broken.append(next((name for name, v in vars(gen).items() if v is d), "a nested dict"))
print(json.dumps([outcome, broken]))
"""


@pytest.mark.skipif(bool(os.environ.get("TANVEX_SANITIZED")), reason="the sanitizer maps its shadow memory past any cap")
@pytest.mark.parametrize("mib", [6, 12, 20, 24, 32, 40, 44, 48, 58, 120])
def test_memory_run_out_during_a_generation_is_a_memory_error_and_leaves_its_dicts_whole(mib):
    benchmarks = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
    outcome, broken = json.loads(run_python(CAPPED_GENERATION, benchmarks, mib, timeout=300))
    assert outcome in ("MemoryError", "returned") and broken == []
