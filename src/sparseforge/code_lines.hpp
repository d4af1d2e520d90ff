// The generator's code-line buffer: `_indent`, `_add_code_line`, and the
// writer the bodies use to add lines.
#pragma once

#include "pyops.hpp"

namespace sparseforge {

// `add_line = self._add_code_line`, then `add_line(line)` for each line of a
// section: the method is looked up once, when the section begins.
class CodeLineWriter {
  public:
    explicit CodeLineWriter(py::handle self) : fn_(rt::attr(self, RT_STR("_add_code_line"))) {}
    void operator()(py::handle line) const { pyops::steal(PyObject_CallOneArg(fn_.ptr(), line.ptr())); }
    void operator()(const char *line) const { (*this)(py::str(line)); }

    py::handle method() const { return fn_; }

  private:
    py::object fn_;
};

// A run of lines, each added as a call of `add` would add it, for a caller
// that runs no Python code between the lines: when `add` calls the
// generator's own `_add_code_line` and `_indent` is its own too, a line
// goes straight into the buffer with the indentation taken once; otherwise
// through `add`.
class LineRun;

// The variable lines ("var_names = ", "bounds = ", "integrality = ") are
// final only at the end of a program: `generate_code` removes every earlier
// one and writes them after the constraints.  While a `generate_code` run
// whose phases are all the generator's own is under way (the variable,
// objective and constraint phases, the declaration handlers, the bound
// tightening, `_add_code_line` and `_indent`), the variable and constraint
// phases leave those lines out instead of writing them (and writing them
// again), which gives the same program: no code of ours reads them in
// between, and the texts they would carry can hold no value that has no
// literal (see gen_build_variables), so leaving them out moves no error.
// One per run, on the thread that runs it; a run inside another (of another
// generator, or again of the same) has its own.
class VariableLinesAtEnd {
  public:
    explicit VariableLinesAtEnd(py::handle self);
    ~VariableLinesAtEnd();
    VariableLinesAtEnd(const VariableLinesAtEnd &) = delete;
    VariableLinesAtEnd &operator=(const VariableLinesAtEnd &) = delete;
    // Whether the phases of `self` leave the variable lines out now.
    static bool active(py::handle self);

  private:
    PyObject *previous_;  // identity only, never dereferenced
};

class LineRun {
  public:
    LineRun(const CodeLineWriter &add, py::handle self);
    void operator()(py::handle line) const;

  private:
    const CodeLineWriter &add_;
    py::object buffer_, indent_;  // set for the direct way
};

}  // namespace sparseforge
