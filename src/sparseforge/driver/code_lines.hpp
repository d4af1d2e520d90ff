// The generator's code-line buffer: `_indent`, `_add_code_line`, and the
// writer the bodies use to add lines.
#pragma once

#include "../pyops.hpp"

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
class LineRun {
  public:
    LineRun(const CodeLineWriter &add, py::handle self);
    void operator()(py::handle line) const;

  private:
    const CodeLineWriter &add_;
    py::object buffer_, indent_;  // set for the direct way
};

}  // namespace sparseforge
