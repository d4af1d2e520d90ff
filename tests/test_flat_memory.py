"""Generating the same model 10,000 times in one process keeps memory flat:
the Python objects alive (`sys.getallocatedblocks`) and, outside the
sanitizer build, the native heap in use (glibc's `mallinfo2`) grow by less
than a leak of one small object per generation would add.  Measured in a
fresh process, over two windows of 5,000 generations after a warm-up: what
the first window's caches and allocator pools take is not counted against
the second."""

import json
import os
import pathlib

from isolated import run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The native heap in use (glibc's mallinfo2), 0 where it cannot be read.
NATIVE_HEAP = r"""
import ctypes

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                 "fsmblks", "uordblks", "fordblks", "keepcost")]
try:
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    native = lambda: libc.mallinfo2().uordblks
except (OSError, AttributeError):
    native = lambda: 0
"""

MEASURE = NATIVE_HEAP + r"""
import copy, gc, json, sys, time
from tanvex import model_json
from tanvex.sparseforge import SciPyCSCCodeGenerator

root = sys.argv[1]
ast = model_json.load(f"{root}/examples/transport/model.json")
data = model_json.load(f"{root}/examples/transport/data.json")
# A strict comparison with a filter, a set iterated twice and a scaled sum,
# beside the transport model's data section, objective and foralls.
it = lambda v, s: {"iterator": v, "range": {"type": "named_set", "name": s}}
ship = {"type": "indexed_name", "name": "ship", "dimensions": [{"type": "name_reference_index", "name": "p"},
                                                              {"type": "name_reference_index", "name": "m"}]}
ast["constraints"].append({"type": "forall_constraint", "iterators": [it("p", "Plants")],
    "constraint": {"type": "constraint", "op": "<",
                   "left": {"type": "binop", "op": "*", "left": {"type": "number", "value": 0.5},
                            "right": {"type": "parenthesized_expression", "expression": {
                                "type": "sum", "iterators": [it("m", "Markets")], "expression": ship,
                                "index_constraint": {"type": "binop", "op": "!=", "sem_type": "boolean",
                                                     "left": {"type": "name", "value": "m"},
                                                     "right": {"type": "string_literal", "value": "x"}}}}},
                   "right": {"type": "number", "value": 10**6}}})

def generate():
    return SciPyCSCCodeGenerator(ast, data).generate_code()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def state():
    gc.collect()
    return sys.getallocatedblocks(), native(), rss()

text = generate()
for _ in range(500):
    generate()
marks = [state()]
start = time.perf_counter()
for _ in range(2):
    for _ in range(5000):
        assert generate() == text
    marks.append(state())
print(json.dumps({"seconds": time.perf_counter() - start, "marks": marks}))
"""


def test_ten_thousand_generations_keep_memory_flat():
    out = json.loads(run_python(MEASURE, ROOT, timeout=600))
    (b0, n0, r0), (b1, n1, r1), (b2, n2, r2) = out["marks"]
    # A leak of one object per generation adds 5,000 blocks to a window.
    assert b2 - b1 < 500, out
    assert b2 - b0 < 1000, out
    if not os.environ.get("TANVEX_SANITIZED"):  # the sanitizer's allocator keeps its own books
        # One leaked allocation of 16 bytes or more per generation adds at
        # least 80 KB to a window.
        assert n2 - n1 < 60_000, out


FREED = NATIVE_HEAP + r"""
import gc, json, sys, weakref
sys.path.insert(0, sys.argv[1] + "/tests")
from golden_models import MODELS
from opl_nodes import con, name, num
from tanvex.sparseforge import SciPyCSCCodeGenerator


def broken(stem):
    # The model with a last constraint that the build refuses.
    ast, data = MODELS[stem]()
    ast["constraints"].append(con("<=", name("nowhere"), num(1)))
    return ast, data

def generation(ast, data):
    gen = SciPyCSCCodeGenerator(ast, data)
    try:
        gen.generate_code()
    except Exception as e:
        assert type(e).__name__ == "SemanticError", e
    return gen

bench = lambda stem: MODELS["basic_model"].__globals__["benchmark"](stem)
MODELS["basic_model_big"] = lambda: (bench("bench_basic_model").basic_model(60), {})
MODELS["transport_arcs_big"] = lambda: (bench("bench_transport").transport_model(),
                                        bench("bench_transport").transport_data(150))
gc.disable()
out = {}
for stem in ("basic_model_big", "transport_arcs_big", "logic_count", "example_transport"):
    for make in (MODELS[stem], lambda: broken(stem)):
        ast, data = make()
        generation(ast, data)  # caches and allocator pools
        blocks, heap = sys.getallocatedblocks(), native()
        gen = generation(ast, data)
        ref = weakref.ref(gen)
        held = sys.getallocatedblocks() - blocks
        del gen
        out[f"{stem}{'' if make is MODELS[stem] else ' refused'}"] = {
            "alive": ref() is not None, "held": held, "blocks": sys.getallocatedblocks() - blocks,
            "heap": native() - heap}
print(json.dumps(out))
"""


def test_a_dropped_generator_is_freed_without_the_collector():
    # With the cyclic collector off, a generator dropped after generate_code
    # (or after a generation that failed) is freed at once, and with it all
    # that the generation made: of the larger models' thousands of objects,
    # what stays is what the interpreter's free lists keep.
    out = json.loads(run_python(FREED, ROOT, timeout=300))
    for model, seen in out.items():
        assert not seen["alive"], (model, seen)
        if model.split()[0].endswith("_big"):
            assert seen["held"] > 3000 and seen["blocks"] < max(200, seen["held"] // 50), (model, seen)
            if not os.environ.get("TANVEX_SANITIZED"):
                assert seen["heap"] < 64 * 1024, (model, seen)
