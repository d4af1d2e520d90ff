// `_generate_data_declarations`: normalises the data dictionary, then writes
// the data section of the emitted program: the model's sets of tuples,
// typed sets, tuple arrays and inline indexed parameters, and one
// assignment per data entry.
//
// Nothing in the program reads a data line back, but a data name shares the
// program's namespace: a name that cannot be assigned (not an identifier, a
// keyword, one of the program's own names) is written as a comment line
// instead, and so is a line that reads a name no earlier line of the section
// has bound as code.
#include "../code_lines.hpp"
#include "../in_use.hpp"
#include "../pytext.hpp"
#include "../resolution/common.hpp"
#include "section.hpp"

namespace sparseforge {

namespace pt = pytext;
using namespace datasection;

namespace {

// Lines of the section, with the names they have bound as code so far.
class Lines {
  public:
    explicit Lines(py::handle self)
        : add_(self), results_varname_(rt::attr(self, RT_STR("results_varname"))) {}

    void plain(const char *line) const { add_(line); }

    // `target = rhs`: as code when the target may be assigned and every name
    // in `reads` is bound by an earlier line of the section, otherwise as a
    // comment line.
    void assign(py::handle target, py::handle rhs, std::initializer_list<py::handle> reads = {}) {
        py::str name = text(target);
        py::str line = concat({name, RT_STR(" = "), rhs});
        bool code = pt::assignable_name(name, results_varname_);
        for (py::handle r : reads) code = code && bound_.contains(exact(r));
        if (!code) {
            add_(concat({RT_STR("# "), pt::comment_safe(line)}));
            return;
        }
        add_(line);
        bound_.add(exact(name));
    }
    // A value with no literal the program could read back (an arbitrary
    // object, a value nested too deep) is noted in a comment line: the
    // program never reads it, and its own text could be any code.
    void value(py::handle target, py::handle v, pt::LiteralText literal = pt::code_repr) {
        py::object rhs;
        try {
            rhs = pt::value_code(v, literal);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            add_(concat({RT_STR("# "), pt::comment_safe(concat({text(target), RT_STR(": "), py::str(e.value())}))}));
            return;
        }
        assign(target, rhs);
    }
    // name_index = {v: i for i, v in enumerate(name)}
    void index(py::handle target) {
        py::str name = text(target);
        assign(concat({name, RT_STR("_index")}),
               concat({RT_STR("{v: i for i, v in enumerate("), name, RT_STR(")}")}), {name});
    }

  private:
    // The names are compared as the exact strs whose text the lines hold: a
    // str subclass's own __eq__ and __hash__ could match a bound name while
    // its text is anything.
    static py::object exact(py::handle s) { return steal(PyUnicode_FromObject(s.ptr())); }

    CodeLineWriter add_;
    py::object results_varname_;
    py::set bound_;
};

// Whether every item of a list is an int or a str (bools count); the empty
// list qualifies.
bool ints_or_strs(py::handle v) {
    if (!PyList_Check(v.ptr())) return false;
    py::object items = steal(PySequence_Tuple(v.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject *x = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyLong_Check(x) && !PyUnicode_Check(x)) return false;
    }
    return true;
}

// Runs `f`, ignoring an ordinary exception (a store the section tolerates
// failing: the entry then keeps its earlier value).
template <typename F>
void tolerant(F &&f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
}

class DataSection {
  public:
    explicit DataSection(const Section &s) : s_(s), lines_(s.self) {}

    void run() {
        normalise(s_);
        param_decl_map_ = method(s_.self, RT_STR("_get_param_decl_map"))();
        declarations_pass();
        if (!truthy(s_.data)) {
            lines_.plain("");
            return;
        }
        data_file_block();
        key_tuple_set_arrays(s_);
    }

  private:
    void declarations_pass() {
        py::object decls = s_.declarations();
        for (py::handle decl : decls) {
            py::object type = get(decl, RT_STR("type"));
            if (is(type, RT_STR("tuple_type"))) {
                if (!rt::hasattr(s_.self, RT_STR("tuple_types"))) rt::set_attr(s_.self, RT_STR("tuple_types"), py::dict());
                py::object fields = registered_fields(item(decl, RT_STR("fields")));
                set_item(rt::attr(s_.self, RT_STR("tuple_types")), item(decl, RT_STR("name")), fields);
            } else if (is(type, RT_STR("set_of_tuples"))) {
                set_of_tuples(decl);
            } else if (is_one_of(type, {"typed_set", "typed_set_external"})) {
                // A typed set of a tuple type ({Arc} S) is read as a set of tuples.
                if (declares_tuples(decls, decl))
                    set_of_tuples(decl);
                else
                    typed_set(decl);
            } else if (is_one_of(type, {"tuple_array", "tuple_array_external"})) {
                tuple_array(decl);
            } else if (is(type, RT_STR("parameter_inline_indexed"))) {
                inline_indexed(decl);
            }
        }
    }

    py::object tuple_set(py::handle set_name) const {
        return resolution::tuple_set(s_.a.global("TupleSetHelper"), set_name, rt::attr(s_.self, RT_STR("ast")),
                                     s_.data);
    }

    void set_of_tuples(py::handle decl) {
        py::object name = item(decl, RT_STR("name"));
        // A set that neither the data nor its declaration gives has no line:
        // generate_code has refused it already if the model uses it, and a
        // set nothing uses stays harmless.
        if (get(s_.data, name).is_none() && get(decl, RT_STR("value")).is_none() &&
            get(decl, RT_STR("elements")).is_none())
            return;
        py::object elements = tuple_set(name);
        if (!truthy(elements)) return;
        lines_.value(name, elements);
        py::object record = get(s_.data, name);
        tolerant([&] {
            s_.store(name, elements);
            resolution::note_stored_tuple_set(s_.self, name, record);
        });
    }

    void typed_set(py::handle decl) {
        py::object name = item(decl, RT_STR("name"));
        py::object values;
        if (contains(s_.data, name)) {
            values = item(s_.data, name);
            // A set given as a record holds its elements under "elements".
            if (PyDict_Check(values.ptr()) && contains(values, RT_STR("elements")))
                values = item(values, RT_STR("elements"));
        } else {
            py::object declared = get(decl, RT_STR("value"));
            values = truthy(declared) ? declared : py::list();
            // No elements given at all: the empty list written for it
            // counts no length (a set the model uses was refused already).
            if (declared.is_none()) valueless_sets_.add(name);
        }
        lines_.value(name, values);
        tolerant([&] { s_.store(name, steal(PySequence_List(values.ptr()))); });
        if (ints_or_strs(values)) lines_.index(name);
    }

    void tuple_array(py::handle decl) {
        py::object name = item(decl, RT_STR("name"));
        py::object rows = get(s_.data, name);
        if (rows.is_none()) return;
        py::object types = py::dict();
        if (rt::hasattr(s_.self, RT_STR("tuple_types"))) types = rt::attr(s_.self, RT_STR("tuple_types"));
        py::object tuple_type = item(decl, RT_STR("tuple_type"));
        if (!contains(types, tuple_type)) return;
        py::list fields;
        for (py::handle f : item(types, tuple_type)) fields.append(item(f, RT_STR("name")));
        const Py_ssize_t n_fields = static_cast<Py_ssize_t>(fields.size());
        py::object index_set = item(decl, RT_STR("index_set"));
        // The rows in the index set's order: a list as given, or an object
        // keyed by the set's elements.
        if (PyDict_Check(rows.ptr())) rows = rows_by_element(name, rows, index_set);
        py::list records;
        for (py::handle row : steal(PySequence_List(rows.ptr()))) {
            py::dict record;
            if (PyDict_Check(row.ptr())) {
                // A record: the fields by their names.
                for (py::handle key : steal(PySequence_List(row.ptr()))) {
                    if (!contains(fields, key))
                        s_.semantic(concat({RT_STR("Tuple array '"), text(name), RT_STR("' gives a record with "),
                                            repr_of(key), RT_STR(", which is no field of tuple type '"),
                                            text(tuple_type), RT_STR("' (its fields: "),
                                            text(join(RT_STR(", "), fields)), RT_STR(")")}));
                }
                for (py::handle f : fields)
                    if (contains(row, f)) set_item(record, f, item(row, f));
            } else {
                const Py_ssize_t n = std::min(size(row), n_fields);
                for (Py_ssize_t i = 0; i < n; ++i) set_item(record, fields[static_cast<size_t>(i)], item(row, i));
            }
            records.append(record);
        }
        py::str name_text = text(name);
        py::str data_name = concat({name_text, RT_STR("_data")});
        lines_.value(data_name, records);
        // One text, both written and checked.
        py::str index_text = text(index_set);
        lines_.assign(name_text,
                      concat({RT_STR("{idx: rec for idx, rec in zip("), index_text, RT_STR(", "), data_name,
                              RT_STR(")}")}),
                      {index_text, data_name});
        tolerant([&] {
            py::object keys = get(s_.data, index_set);
            if (!PyList_Check(keys.ptr()) || PyList_GET_SIZE(keys.ptr()) != static_cast<Py_ssize_t>(records.size()))
                return;
            py::dict keyed;
            py::object key_items = steal(PySequence_Tuple(keys.ptr()));
            for (size_t i = 0; i < records.size(); ++i)
                set_item(keyed, PyTuple_GET_ITEM(key_items.ptr(), static_cast<Py_ssize_t>(i)), records[i]);
            s_.store(name, keyed);
        });
    }

    // The rows of the tuple array `name` given as an object keyed by the
    // elements of `index_set` (a number's key may be its text, as JSON
    // writes it), listed in the set's order.  A key that is no element, or
    // an element without a row, is refused, naming it.
    py::list rows_by_element(py::handle name, py::handle keyed, py::handle index_set) {
        py::object elements = get(s_.data, index_set);
        if (!PyList_Check(elements.ptr()) && !PyTuple_Check(elements.ptr()))
            s_.semantic(concat({RT_STR("Tuple array '"), text(name), RT_STR("' is given as an object keyed by the elements of '"),
                                text(index_set), RT_STR("', which the data do not list")}));
        py::list rows;
        Py_ssize_t found = 0;
        for (py::handle e : steal(PySequence_List(elements.ptr()))) {
            py::object row;
            if (contains(keyed, e)) {
                row = item(keyed, e);
            } else if (is_number(e) && contains(keyed, str_of(e))) {
                row = item(keyed, str_of(e));
            } else {
                s_.semantic(concat({RT_STR("Tuple array '"), text(name), RT_STR("' gives no record for "), repr_of(e),
                                    RT_STR(", an element of '"), text(index_set), RT_STR("'")}));
            }
            ++found;
            rows.append(row);
        }
        if (found != size(keyed)) {
            for (py::handle key : steal(PySequence_List(keyed.ptr()))) {
                bool element = false;
                for (py::handle e : steal(PySequence_List(elements.ptr())))
                    if (equal(e, key) || (is_number(e) && equal(str_of(e), key))) element = true;
                if (!element)
                    s_.semantic(concat({RT_STR("Tuple array '"), text(name), RT_STR("' gives a record for "),
                                        repr_of(key), RT_STR(", which is no element of '"), text(index_set),
                                        RT_STR("'")}));
            }
        }
        return rows;
    }

    void inline_indexed(py::handle decl) {
        py::object name = item(decl, RT_STR("name"));
        py::object dims = get(decl, RT_STR("dimensions"));
        if (!truthy(dims)) dims = py::list();
        if (size(dims) == 1) {
            py::object dim = item(dims, 0);
            if (is(item(dim, RT_STR("type")), RT_STR("named_set_dimension"))) {
                py::object set_name = item(dim, RT_STR("name"));
                if (declares_tuple_set(set_name)) {
                    // Keys paired with the values, up to the shorter of the two.
                    py::object keys = steal(PySequence_Tuple(tuple_set(set_name).ptr()));
                    py::object values = steal(PyObject_GetIter(item(decl, RT_STR("value")).ptr()));
                    py::dict mapping;
                    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.ptr()); ++i) {
                        PyObject *v = PyIter_Next(values.ptr());
                        if (!v) {
                            if (PyErr_Occurred()) throw py::error_already_set();
                            break;
                        }
                        py::object owned = py::reinterpret_steal<py::object>(v);
                        py::handle k = PyTuple_GET_ITEM(keys.ptr(), i);
                        set_item(mapping, PyTuple_Check(k.ptr()) ? obj(k) : steal(PySequence_Tuple(k.ptr())), owned);
                    }
                    lines_.value(name, mapping);
                    inline_tuple_params_.add(name);
                    return;
                }
            }
        }
        py::object value = item(decl, RT_STR("value"));
        lines_.value(name, value);
        tolerant([&] { s_.store(name, value); });
    }

    // Whether the model's declarations (read without a default) hold a
    // "set_of_tuples" of that name.
    bool declares_tuple_set(py::handle set_name) const {
        py::object decls = steal(PySequence_Tuple(item(rt::attr(s_.self, RT_STR("ast")), RT_STR("declarations")).ptr()));
        for (py::handle d : decls)
            if ((is(get(d, RT_STR("type")), RT_STR("set_of_tuples")) ||
                 (is_one_of(get(d, RT_STR("type")), {"typed_set", "typed_set_external"}) && declares_tuples(decls, d))) &&
                equal(item(d, RT_STR("name")), set_name))
                return true;
        return false;
    }

    void data_file_block() {
        lines_.plain("# Data from .dat file");
        py::set tuple_array_names, no_index_names;
        py::object decls = s_.declarations();
        for (py::handle d : decls) {
            py::object type = get(d, RT_STR("type"));
            if (is_one_of(type, {"tuple_array", "tuple_array_external"})) tuple_array_names.add(get(d, RT_STR("name")));
            if (is_one_of(type, {"tuple_array", "tuple_array_external", "set_of_tuples", "set_of_tuples_external"}))
                no_index_names.add(get(d, RT_STR("name")));
        }
        // A snapshot of the entries, holding each name and value.
        py::object entries = steal(PySequence_List(rt::attr(s_.data, RT_STR("items"))().ptr()));
        for (py::handle kv : entries) {
            py::object name, value;
            unpack2(kv, name, value);
            if (contains(inline_tuple_params_, name)) continue;
            check_length(name, value);
            if (contains(tuple_array_names, name)) continue;
            if (PyDict_Check(value.ptr()) && is(get(value, RT_STR("type")), RT_STR("range_data"))) continue;
            if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) {
                lines_.value(name, value);
                if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0 && ints_or_strs(value) &&
                    !contains(no_index_names, name))
                    lines_.index(name);
            } else if (PyUnicode_Check(value.ptr())) {
                lines_.assign(name, pt::code_repr(value));
            } else {
                lines_.value(name, value, pt::code_text);
            }
        }
        lines_.plain("");
    }

    // The length of 1-D list (or tuple) data against its declared inline
    // range or set.  Keys and values, read as a dict, have no length to
    // check.
    void check_length(py::handle name, py::handle value) {
        if (!(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) || size(value) == 0) return;
        py::object decl = get(param_decl_map_, name);
        if (decl.is_none()) return;
        py::object dims = get(decl, RT_STR("dimensions"));
        if (!truthy(dims)) dims = py::list();
        if (size(dims) != 1) return;
        py::object dim = item(dims, 0);
        py::object type = get(dim, RT_STR("type"));
        if (key_value_list(value)) return;
        const Py_ssize_t items = size(value);
        if (is(type, RT_STR("named_range_dimension"))) {
            py::object range_name = item(dim, RT_STR("name"));
            py::object rng = method(s_.self, RT_STR("_find_decl"))(range_name, RT_STR("range_declaration_inline"));
            if (!truthy(rng)) return;
            if (names_missing_value(get(rng, RT_STR("start")), s_.data) ||
                names_missing_value(get(rng, RT_STR("end")), s_.data))
                return;
            py::object end = eval_range_bound(s_, BoundForm::LengthCheck, item(rng, RT_STR("end")), s_.data);
            py::object start = eval_range_bound(s_, BoundForm::LengthCheck, item(rng, RT_STR("start")), s_.data);
            py::object expected = add(steal(PyNumber_Subtract(end.ptr(), start.ptr())), py::int_(1));
            if (!rt::eq(py::int_(items), expected)) raise_range_length(s_, name, items, range_name, expected);
        } else if (is(type, RT_STR("named_set_dimension"))) {
            py::object set_name = item(dim, RT_STR("name"));
            py::object set_data = get(s_.data, set_name);
            if (set_data.is_none() || contains(valueless_sets_, set_name)) return;
            const Py_ssize_t set_size = PyDict_Check(set_data.ptr()) && contains(set_data, RT_STR("elements"))
                                            ? size(item(set_data, RT_STR("elements")))
                                            : size(set_data);
            if (set_size != items) raise_set_length(s_, name, items, set_name, set_size);
        }
    }

    const Section &s_;
    Lines lines_;
    py::object param_decl_map_;
    py::set inline_tuple_params_;
    py::set valueless_sets_;  // typed sets that neither the data nor the model give
};

py::object buffer_length(py::handle self) { return py::int_(size(rt::attr(self, RT_STR("scipy_code_lines")))); }

}  // namespace

py::object gen_generate_data_declarations(Args &a) {
    auto [self, data_dict] = a.take<2>();
    GeneratorInUse in_use(self, Use::Phase);
    py::object start = buffer_length(self);
    Section section{a, self, data_dict};
    DataSection(section).run();
    // The lines of the section, which the final rewrite of the variable and
    // objective lines leaves alone.
    rt::set_attr(self, RT_STR("_data_section_lines"), py::make_tuple(start, buffer_length(self)));
    return py::none();
}

}  // namespace sparseforge
