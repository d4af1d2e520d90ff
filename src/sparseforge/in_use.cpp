// The marks of generators in use (see in_use.hpp).
#include "in_use.hpp"

#include <unordered_map>

namespace sparseforge {

using namespace pyops;

namespace {

struct UseMark {
    unsigned long thread;  // the thread whose calls hold the mark
    long calls;            // its calls under way (a phase inside generate_code counts too)
};

// Keyed by the generator's address: a call on it holds a reference to it,
// so while a mark stands the address names the same object.  Read and
// written under the GIL only, never across a step that runs Python code.
std::unordered_map<PyObject *, UseMark> use_marks;

[[noreturn]] void refuse_use(const char *text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw py::error_already_set();
}

// The mark of a program generated: holds nothing.
struct ProgramGenerated final : NativeState {
    int traverse(visitproc, void *) const override { return 0; }
    py::object snapshot() const override { return py::bool_(true); }
};

}  // namespace

GeneratorInUse::GeneratorInUse(py::handle generator, Use use) : generator_(generator.ptr()) {
    const unsigned long thread = PyThread_get_thread_ident();
    auto at = use_marks.find(generator_);
    if (at == use_marks.end()) {
        use_marks.emplace(generator_, UseMark{thread, 1});
        return;
    }
    if (at->second.thread != thread)
        refuse_use("This generator is already generating a program on another thread; a generator generates one "
                   "program at a time: make one generator per thread");
    if (use == Use::Program)
        refuse_use("generate_code was called on this generator while it is generating a program (from code that "
                   "generation runs); a generator generates one program at a time");
    ++at->second.calls;
}

GeneratorInUse::~GeneratorInUse() {
    auto at = use_marks.find(generator_);
    if (at != use_marks.end() && --at->second.calls == 0) use_marks.erase(at);
}

void refuse_second_program(py::handle generator) {
    py::object holder;
    if (find_native_state<ProgramGenerated>(generator, RT_STR("_program_generated"), holder))
        refuse_use("This generator has already generated its program; a generator generates one program: make a "
                   "new generator for another");
}

void note_program_generated(py::handle generator) {
    py::object holder;
    native_state<ProgramGenerated>(generator, RT_STR("_program_generated"), holder);
}

}  // namespace sparseforge
