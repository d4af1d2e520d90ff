// The generator's module logger: fetching it, the debug-level test, and the
// debug lines of the method bodies.
#pragma once

#include "pyops.hpp"

#include <initializer_list>

namespace sparseforge::logs {

namespace py = pybind11;

// Called once with the standard logging module when the module executes:
// lets the two helpers below recognise the standard functions.
void remember_logging(py::handle logging);

// The module logger, logging.getLogger("tanvex.sparseforge"), fetched now
// through the module namespace's `logging`.
py::object module_logger(const rt::Args &a);

// Whether `logger` would emit a debug line (logger.isEnabledFor(DEBUG)).
bool debug_enabled(py::handle logger);

// logger.debug(text).
inline void debug(py::handle logger, py::handle text) { rt::attr(logger, RT_STR("debug"))(text); }

// The debug lines of one body: the logger and its debug test are taken once,
// and a line's text is only built when the logger would emit it.  A line is
// its parts one after another, a str part as it is and any other by str().
class DebugLog {
  public:
    explicit DebugLog(const rt::Args &a) : logger_(module_logger(a)), on_(debug_enabled(logger_)) {}
    bool on() const { return on_; }
    const py::object &logger() const { return logger_; }
    void operator()(std::initializer_list<py::handle> parts) const {
        if (on_) debug(logger_, pyops::cat(parts));
    }

  private:
    py::object logger_;
    bool on_;
};

}  // namespace sparseforge::logs
