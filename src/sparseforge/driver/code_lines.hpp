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

  private:
    py::object fn_;
};

}  // namespace sparseforge
