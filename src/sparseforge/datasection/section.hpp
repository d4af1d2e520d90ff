// The data section of the emitted program (`_generate_data_declarations`):
// validation and normalisation of the data dictionary (normalise.cpp), shape
// checks of list data (shapes.cpp), range bounds (range_bounds.cpp), set
// elements (set_elements.cpp), the emitted lines (emit.cpp) and the arrays
// over a set of tuples keyed by its elements (tuple_arrays.cpp).
//
// Reads go to the dictionary the method was given; stores go to the
// generator's `data_dict` attribute, looked up at each store (generate_code
// passes that very dictionary, so the section rewrites what it reads).
#pragma once

#include "../pyops.hpp"

namespace sparseforge::datasection {

using namespace pyops;

struct Section {
    const rt::Args &a;
    py::handle self;
    py::handle data;  // the argument dictionary

    // self.ast.get("declarations", []) as a tuple taken now: each pass walks
    // the list as it stands when the pass begins, holding its items.
    py::object declarations() const { return steal(PySequence_Tuple(pyops::declarations(self).ptr())); }
    // self.data_dict[name] = value.
    void store(py::handle name, py::handle value) const {
        set_item(rt::attr(self, RT_STR("data_dict")), name, value);
    }
    [[noreturn]] void semantic(py::handle message) const { raise_semantic_imported(a, message); }
};

// The six parameter declaration kinds.
bool is_parameter_kind(py::handle type);
// A list or a tuple becomes the tuple of its items (a tuple stays itself);
// anything else stays.
py::object tuple_key(py::handle v);
// Whether non-empty list (or tuple) data is a key/value list that name
// resolution reads as a dictionary (alternating keys and numbers, or
// [key, number] pairs): such data is another form, not positional data.
bool key_value_list(py::handle data);

// ---- range bounds (range_bounds.cpp)

// The four integer evaluators of a range bound differ only in what they
// refuse; each is one of these forms.
enum class BoundForm {
    DataDimension,  // `_eval_bound_local`: range dimensions of 2-D data
    Checked,        // `eval_bound_local` of check_shape, `eval_bound` of get_range_bounds
    LengthCheck,    // `eval_expr`: length checks of the data-file block
};
// The integer value of a bound expression; names read `data`.
py::object eval_range_bound(const Section &s, BoundForm form, py::handle expr, py::handle data);
// Whether a bound expression names a value that `data` does not give.  The
// length checks of list data pass over such a range: a range nothing uses
// may rest on one, and the readers of a used range report it.
bool names_missing_value(py::handle expr, py::handle data);
// `get_range_bounds`: (start, end) of a range dimension, from the dimension,
// its range's inline declaration, or its RangeData entry.
std::pair<py::object, py::object> range_bounds(const Section &s, py::handle rng_dim);

// ---- set elements (set_elements.cpp)

// `_resolve_set_elems`: the set's elements from the data (compound ones as
// tuples) or from its declaration; None when neither gives them.
py::object set_elements(const Section &s, py::handle set_name);

// ---- shape checks (shapes.cpp)

void check_shape(const Section &s, py::handle param_data, py::handle dims, py::handle data, py::handle param_name);
// The two length messages, shared with the data-file block.
[[noreturn]] void raise_range_length(const Section &s, py::handle param, Py_ssize_t items, py::handle range_name,
                                     py::handle expected);
[[noreturn]] void raise_set_length(const Section &s, py::handle param, Py_ssize_t items, py::handle set_name,
                                   Py_ssize_t size);

// ---- validation and normalisation (normalise.cpp)

void normalise(const Section &s);

// ---- arrays over a set of tuples (tuple_arrays.cpp)

// The data of a parameter over a set of tuples given as a list (or tuple)
// in the set's order, its length checked against the set, or as keys and
// values, stored as the dict keyed by the set's elements (under the entry
// the evaluator reads).  Runs after the section's lines are written.
void key_tuple_set_arrays(const Section &s);

}  // namespace sparseforge::datasection
