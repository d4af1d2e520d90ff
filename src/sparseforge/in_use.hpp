// One generator, one program at a time: the mark a generator carries while
// a program (or a phase of one) is being built with it.
#pragma once

#include "pyops.hpp"

namespace sparseforge {

// What a call does with the generator: `generate_code` builds a whole
// program; a phase (`_generate_data_declarations`, `_build_variables`,
// `_build_objective`, `_build_constraints`) builds a part of one, whether
// `generate_code` calls it or a caller does.
enum class Use { Program, Phase };

// Held for the length of such a call.  A generator keeps the state of the
// one program under way (its column registry, code lines, rows), so a
// second call made while one runs would mix the two programs: it is
// refused at once with a RuntimeError, never waited for (a thread that
// waited here, holding or taking back the GIL, could deadlock with the one
// it waits for).  Refused:
// - any call from another thread while one runs;
// - `generate_code` on the thread of a call under way (Python code that
//   the generation runs, a replaced method say, calling it again); a phase
//   on that thread is one of the program's own steps and goes ahead.
// The mark is native state (no attribute a caller could change or delete),
// and the scope's end takes it back on every way out (an error, a
// MemoryError, a cancellation).  Separate generators never meet here.
class GeneratorInUse {
  public:
    GeneratorInUse(py::handle generator, Use use);
    ~GeneratorInUse();
    GeneratorInUse(const GeneratorInUse &) = delete;
    GeneratorInUse &operator=(const GeneratorInUse &) = delete;

  private:
    PyObject *generator_;
};

// A generator makes one program: once `generate_code` has returned it, the
// generator holds that program's columns, rows and lines, and a second run
// would meet them ("Duplicate column name ..." for the first column, or a
// second program written after the first), so it is refused with a
// RuntimeError naming the situation.  A run that failed leaves no mark.
// The mark is native state (`_program_generated`).
void refuse_second_program(py::handle generator);
void note_program_generated(py::handle generator);

}  // namespace sparseforge
