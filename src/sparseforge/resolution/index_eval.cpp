// Safe evaluation of index texts: literals, and small integer arithmetic over
// loop variables and scalar data.  Nothing is ever run as code: the text is
// read by the literal parser or parsed into a tree that a restricted walker
// evaluates.
#include "common.hpp"

#include <cstring>

namespace sparseforge {

using namespace resolution;

namespace {

// The node classes of the host's `ast` module that the walker accepts,
// looked up when the module executes (never inside a C++ static
// initialiser: importing releases the GIL) and kept for the life of the
// process.
struct AstKinds {
    PyObject *module = nullptr, *literal_eval = nullptr, *parse = nullptr;
    PyObject *Expression, *BinOp, *UnaryOp, *Constant, *Name, *Tuple, *Load, *USub, *Add, *Sub, *Mult, *FloorDiv;
} ast_kinds;

}  // namespace

void resolution::remember_ast_module() {
    py::module_ m = py::module_::import("ast");
    auto get = [&](const char *n) { return py::object(m.attr(n)).release().ptr(); };
    ast_kinds = AstKinds{py::object(m).release().ptr(), get("literal_eval"), get("parse"), get("Expression"),
                         get("BinOp"), get("UnaryOp"), get("Constant"), get("Name"), get("Tuple"), get("Load"),
                         get("USub"), get("Add"), get("Sub"), get("Mult"), get("FloorDiv")};
}

namespace {

bool isinstance(py::handle o, PyObject *cls) {
    int r = PyObject_IsInstance(o.ptr(), cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

[[noreturn]] void value_error(const char *text) {
    PyErr_SetString(PyExc_ValueError, text);
    throw py::error_already_set();
}

// The value of a name inside an index: a loop variable, else a data entry,
// else the identifier itself; only numbers are accepted (a null object
// otherwise).
py::object numeric_name_value(py::handle self, py::handle env, py::handle id) {
    py::object v;
    if (contains(env, id)) {
        v = item(env, id);
    } else {
        v = get(rt::attr(self, RT_STR("data_dict")), id, id);
    }
    if (PyBool_Check(v.ptr())) return py::int_(v.ptr() == Py_True ? 1 : 0);
    if (PyLong_Check(v.ptr())) return v;
    if (PyFloat_Check(v.ptr())) return is_integral_float(v) ? to_int(v) : v;
    return py::object();
}

py::object name_value(py::handle self, py::handle env, py::handle id) {
    py::object v = numeric_name_value(self, env, id);
    if (v) return v;
    PyErr_Format(PyExc_ValueError, "Name '%S' not numeric for index", id.ptr());
    throw py::error_already_set();
}

py::object walk(const AstKinds &k, py::handle self, py::handle env, py::handle n) {
    rt::RecursionGuard guard(" while evaluating an index");
    PyObject *const allowed[] = {k.Expression, k.BinOp, k.UnaryOp, k.Constant, k.Name, k.Tuple,
                                 k.Load,       k.USub,  k.Add,     k.Sub,      k.Mult, k.FloorDiv};
    bool ok = false;
    for (PyObject *cls : allowed) {
        if (isinstance(n, cls)) {
            ok = true;
            break;
        }
    }
    if (!ok) value_error("Disallowed expression in index");
    if (isinstance(n, k.Expression)) return walk(k, self, env, rt::attr(n, RT_STR("body")));
    if (isinstance(n, k.Constant)) {
        py::object v = rt::attr(n, RT_STR("value"));
        // A numeric constant (int, float or complex, not bool) is truncated to an int.
        if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr()))
            return to_int(v);
        if (PyBool_Check(v.ptr())) return py::int_(v.ptr() == Py_True ? 1 : 0);
        value_error("Non-numeric constant in index");
    }
    if (isinstance(n, k.Name)) return name_value(self, env, rt::attr(n, RT_STR("id")));
    if (isinstance(n, k.UnaryOp)) {
        if (isinstance(rt::attr(n, RT_STR("op")), k.USub)) {
            py::object v = walk(k, self, env, rt::attr(n, RT_STR("operand")));
            return steal(PyNumber_Negative(v.ptr()));
        }
        value_error("Unsupported node in index");
    }
    if (isinstance(n, k.BinOp)) {
        py::object op = rt::attr(n, RT_STR("op"));
        const bool add = isinstance(op, k.Add), sub = isinstance(op, k.Sub), mul = isinstance(op, k.Mult),
                   fdiv = isinstance(op, k.FloorDiv);
        if (!(add || sub || mul || fdiv)) value_error("Unsupported node in index");
        py::object left = walk(k, self, env, rt::attr(n, RT_STR("left")));
        py::object right = walk(k, self, env, rt::attr(n, RT_STR("right")));
        if (!is_number(left) || !is_number(right)) value_error("Non-numeric operands in index arithmetic");
        if (add) return steal(PyNumber_Add(left.ptr(), right.ptr()));
        if (sub) return steal(PyNumber_Subtract(left.ptr(), right.ptr()));
        if (mul) return steal(PyNumber_Multiply(left.ptr(), right.ptr()));
        return steal(PyNumber_FloorDivide(left.ptr(), right.ptr()));
    }
    if (isinstance(n, k.Tuple)) {
        py::list out;
        for (py::handle e : rt::attr(n, RT_STR("elts"))) out.append(walk(k, self, env, e));
        return steal(PyList_AsTuple(out.ptr()));
    }
    value_error("Unsupported node in index");
}

// Plain ASCII identifier that the parser reads as a name (not a keyword).
bool plain_identifier(const char *s, Py_ssize_t len) {
    if (len == 0) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(alpha || (digit && i > 0))) return false;
    }
    static const char *const keywords[] = {
        "False", "None",     "True",   "and",   "as",     "assert", "async", "await",    "break",
        "class", "continue", "def",    "del",   "elif",   "else",   "except", "finally", "for",
        "from",  "global",   "if",     "import", "in",    "is",     "lambda", "nonlocal", "not",
        "or",    "pass",     "raise",  "return", "try",   "while",  "with",   "yield"};
    for (const char *kw : keywords)
        if (static_cast<Py_ssize_t>(std::strlen(kw)) == len && std::memcmp(kw, s, static_cast<size_t>(len)) == 0)
            return false;
    return true;
}

bool all_digits(const char *s, Py_ssize_t len) {
    if (len == 0) return false;
    for (Py_ssize_t i = 0; i < len; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

py::object gen_eval_index(Args &a) {
    auto [self, idx, env] = a.take<3>();
    if (!PyUnicode_Check(idx.ptr())) return py::reinterpret_borrow<py::object>(idx);
    const AstKinds &k = ast_kinds;

    // Shortcuts for the two commonest texts; each gives exactly what the
    // general path below gives.
    if (PyUnicode_IS_ASCII(idx.ptr())) {
        const char *s = reinterpret_cast<const char *>(PyUnicode_DATA(idx.ptr()));
        Py_ssize_t len = PyUnicode_GET_LENGTH(idx.ptr());
        if (all_digits(s, len)) {
            PyObject *v = PyNumber_Long(idx.ptr());
            if (v) return py::reinterpret_steal<py::object>(v);
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            // Too many digits for int(); the literal reader may still take
            // it (a long run of zeros): the general path below decides.
        } else if (plain_identifier(s, len)) {
            try {
                py::object v = numeric_name_value(self, env, idx);
                return v ? v : py::reinterpret_borrow<py::object>(idx);
            } catch (py::error_already_set &e) {
                if (!ordinary(e)) throw;
                return py::reinterpret_borrow<py::object>(idx);
            }
        }
    }

    // The literal reader parses the text without its leading blanks and tabs;
    // that tree also serves the arithmetic walker when nothing was stripped
    // (the walker parses the text as it is).
    py::object parse = py::reinterpret_borrow<py::object>(k.parse);
    py::object stripped = steal(PyObject_CallMethod(idx.ptr(), "lstrip", "s", " \t"));
    const bool nothing_stripped = PyUnicode_GET_LENGTH(stripped.ptr()) == PyUnicode_GET_LENGTH(idx.ptr());
    // A text nested too deep for the parser (RecursionError while building
    // its tree) reads as no expression, as a syntax error does: the text is
    // the index as it is.  The error comes from the text alone, once per
    // text, never from a structure that contains itself.
    auto unreadable = [](py::error_already_set &e) { return ordinary(e) || e.matches(PyExc_RecursionError); };
    py::object tree;
    try {
        tree = parse(stripped, py::arg("mode") = "eval");
        return steal(PyObject_CallOneArg(k.literal_eval, tree.ptr()));
    } catch (py::error_already_set &e) {
        if (!unreadable(e)) throw;
    }
    if (tree || !nothing_stripped) {  // else the same text failed to parse already
        try {
            if (!tree || !nothing_stripped) tree = parse(idx, py::arg("mode") = "eval");
            py::object v = walk(k, self, env, tree);
            if (is_integral_float(v)) return to_int(v);
            return v;
        } catch (py::error_already_set &e) {
            if (!unreadable(e)) throw;
        }
    }
    try {
        return to_int(idx);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(idx);
}

}  // namespace sparseforge
