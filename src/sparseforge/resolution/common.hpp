// Helpers of the name-resolution and iteration bodies.  The general
// Python-level helpers come from pyops.hpp and are visible here unqualified.
#pragma once

#include "../pyops.hpp"
#include "../watchers.hpp"

#include <functional>
#include <vector>

namespace sparseforge::resolution {

using namespace pyops;

// The LookupResult triple (is_variable, value or column name, is_symbolic).
inline py::object lookup_result(bool is_variable, py::handle value, bool is_symbolic) {
    return steal(PyTuple_Pack(3, is_variable ? Py_True : Py_False, value.ptr(), is_symbolic ? Py_True : Py_False));
}

// The first inline range declaration (type "range_declaration_inline") of
// that name among `decls`; a null object when there is none.
py::object inline_range_decl(py::handle decls, py::handle range_name);

// Domain of a named range or set, shared by both iteration mechanisms:
// an inline range declaration first, then the first set declaration of the
// name (sets of tuples through TupleSetHelper, plain and typed sets from the
// data, a record's "elements" unwrapped, else the declared value).  Raises
// the not-found error when nothing answers.  An inline range comes back as a
// `range` object, unchecked (see listed_domain); any other domain may be the
// data dictionary's own list: callers only iterate it.
py::object named_domain(const rt::Args &a, py::handle self, py::handle range_name);
// Whether named_domain answers for that name with a set of tuples (through
// TupleSetHelper).
bool named_tuple_set(py::handle self, py::handle range_name);

// `helper.get_tuple_set(set_name, ast, data)` (helper: the module's
// TupleSetHelper as read at the call).  While it is the package's own
// accessor, with nothing on its way replaced, and the data holds the set as
// a list of tuples or lists of plain scalars (None, bools, ints, floats,
// strs of their exact types) with plain declarations around it, the answer
// is made here, as the accessor makes it: a new list of new tuples of the
// same items.  Anything else goes through the accessor.
py::object tuple_set(py::handle helper, py::handle set_name, py::handle ast, py::handle data);
// Notes the package's accessor when the module executes (tuple_sets.cpp).
void remember_tuple_set_helper(py::handle cls);

// The tuple type of the set of tuples `set_name` as the set's elements are
// read: the set's data record's "tuple_type", else its declaration's
// "tuple_type", "tuple_type_name" or "element_type" (a name, or a mapping
// holding one), when the name is a registered tuple type (in the
// generator's `tuple_types`); a null object when the name is no set of
// tuples (a range declared inline comes first, as the walk finds domains)
// or names no registered type.
py::object set_tuple_type(py::handle self, py::handle set_name);
// Once the data section has stored the elements of a set of tuples in place
// of the data record `record` that held them, the record's tuple type stays
// the set's (kept natively on the generator, `_data_tuple_types`, while the
// generator's `data_dict` holds that very list under the set's name).
void note_stored_tuple_set(py::handle self, py::handle set_name, py::handle record);

// The loop variables in scope.  While a sum, forall, filter or objective
// sum over an iterator list is processed (its domains walked, its filter
// and its terms or members read), a LoopScope for that list is open on
// this thread, innermost last.  A loop variable is bound to the set its
// iterator names in the innermost open scope of the same generator that
// binds it (the last iterator of that name in the list); a scope finds
// the sets of its names once, at the first question about each.
class LoopScope {
  public:
    LoopScope(py::handle self, py::handle iterators);
    ~LoopScope();
    LoopScope(const LoopScope &) = delete;
    LoopScope &operator=(const LoopScope &) = delete;

    enum Binding { Unbound, Untyped, Typed };
    // What the scopes say of the loop variable `name` (an exact str) of
    // generator `self`: Unbound when no open scope binds it; Untyped when
    // the innermost one that does binds it to a written range or to a set
    // whose tuple type set_tuple_type does not know; Typed with `type` the
    // tuple type's name otherwise.
    static Binding binding(py::handle self, py::handle name, py::object &type);
    // Only the first `n` iterators bind (a walk evaluating the domain of
    // its iterator n, with the enclosing ones bound); all of them at first.
    void bind_first(size_t n) { bound_ = n; }

  private:
    struct Name {
        py::object name, set_name, type;  // set_name: null for a domain that is no named set
        size_t level = 0;                 // the iterator's position in the list
        bool resolved = false;            // `type` found (null when unknown)
    };
    PyObject *self_;
    py::object iterators_;
    LoopScope *outer_;
    size_t bound_ = static_cast<size_t>(-1);
    bool read_ = false;
    std::vector<Name> names_;
};

// The combinations of an iterator list with dependent domains, in order (the
// first iterator outermost): each level's domain is evaluated with the
// enclosing loop values bound (`_eval_bound_dynamic` for a range written
// start..end, the named range or set otherwise), and `visit(env, values)`
// is called for each combination with the working environment (the outer
// bindings plus the loop values; valid only during the call: copy it to
// keep it) and the tuple of loop values.  `_iterate_iterators_dynamic` is
// this walk collected into a list.
void walk_dynamic(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer_env,
                  const std::function<void(py::handle env, py::handle values)> &visit);
// The same walk, where `narrow(level, env)` (asked as each level after
// the first is entered, with the enclosing loop values bound in `env`) may
// give the only values of that level's domain the caller needs, in the
// domain's order (a list), instead of the whole domain; null: the whole
// domain.  The whole domain still counts against the combination budget.
void walk_dynamic(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer_env,
                  const std::function<py::object(size_t level, py::handle env)> &narrow,
                  const std::function<void(py::handle env, py::handle values)> &visit);

// `visit(env2)` for each combination, `env2` a new dict holding the
// bindings of `outer` and the loop values.  The walk is the generator's
// `_iterate_iterators_dynamic(iterators, outer)`: read natively while that
// method is the built one, else through the method.
void for_each_combination(const rt::Args &a, py::handle self, py::handle iterators, py::handle outer,
                          const std::function<void(py::object env2)> &visit);

// When `name` (with `indices`, None for none) is neither a variable nor a
// value: the message for a name of an array or a set used as one value, or
// of a set or a decision variable used as an index; else a null object.
py::object misused_name_message(py::handle self, py::handle name, py::handle indices);

// The column name `name_v1_v2...` that `_resolve_variable` tries first,
// for indices (a list) that are all plain ints (bools included), integral
// finite floats or ASCII strs, with an ASCII name: str() of each
// normalized value joined by "_", written without intermediate texts.  A
// null object for any other input.
py::object simple_candidate(py::handle name, py::handle indices);

// The dict that a parameter lookup with indices makes of data written as a
// list (or tuple) of alternating keys and numbers, or of [key, number]
// pairs (stored in place of the data at that lookup); None for any other
// value, and when the data fail while being read (as the lookup drops
// such a failure).
py::object key_value_dict(py::handle data);

// A set's data entry with a record {"elements": [...]} (a dict holding that
// key) unwrapped to its element list; any other entry unchanged.
py::object set_elements(py::handle entry);

// The ints from int(start) to int(end), both included, as a `range` object:
// nothing is built until someone walks it.
py::object int_range(py::handle start, py::handle end);

// The most elements one domain may hold: a range walked by a loop or indexing
// a declaration, and the product of the index sets of an indexed declaration.
// A hostile bound (1..2^31) would otherwise ask for billions of items and the
// process would be killed before any MemoryError; past the limit the model is
// refused with a SemanticError before anything is built.
constexpr long long kMaxDomainSize = 100'000'000;

// The most combinations one iterator list may walk (a sum or forall over
// several domains, each within kMaxDomainSize): counted before a level is
// walked as the product of the sizes of the domains on the way to it, the
// number of combinations itself when no domain depends on an outer loop
// value.  Past it the model is refused with the SemanticError "Domain too
// large: iterators 'i' in 1..100000, 'j' in 1..100000 give 10000000000
// combinations; the limit is 100000000 combinations per iterator list"
// (a named domain shown by its name), before anything is walked or built.
constexpr long long kMaxCombinations = kMaxDomainSize;
// One iterator of such a product: its name, its domain (a range or any
// sized domain) and the name of a named domain (null for a written range).
struct ProductLevel {
    py::object name, domain, domain_name;
};
// Adds a level to `path` and refuses the product of the sizes along it past
// kMaxCombinations.  `product` holds the product before the level (1 for
// the first) and gets the one after it.
void enter_product_level(const rt::Args &a, std::vector<ProductLevel> &path, long double &product,
                         ProductLevel level);

// The combinations of nested walks count against one budget per
// generation: a walk that starts while another walk of the same generator
// is under way in this thread (the sum in a forall's member, say) starts
// from the product of the domains on the way to the enclosing combination,
// so the levels of the nesting multiply, and past kMaxCombinations the
// model is refused (enter_product_level's message, naming every level on
// the way) before the inner level is walked.
class NestedWalk {
  public:
    NestedWalk(const rt::Args &a, py::handle self);
    ~NestedWalk();
    NestedWalk(const NestedWalk &) = delete;
    NestedWalk &operator=(const NestedWalk &) = delete;
    // Enters this walk's level `depth` (0 for its first iterator); the
    // levels from `depth` on that were entered before are left.
    void enter(size_t depth, ProductLevel level);

  private:
    const rt::Args &a_;
    PyObject *self_;
    std::vector<ProductLevel> path_;     // the enclosing levels, then this walk's
    std::vector<long double> products_;  // products_[k]: the product of the sizes of path_[0..k]
    size_t base_;                        // the number of enclosing levels
};

// Refuses a range (a `range` object) of more than kMaxDomainSize ints with
// the SemanticError "Domain too large: <kind> '<name>' (<first>..<last>)
// holds <n> elements; the limit is 100000000 elements per domain".
void check_range_size(const rt::Args &a, py::handle range, const char *kind, py::handle name);
// A domain as a list: a `range` checked by check_range_size and then built;
// any other domain returned unchanged.
py::object listed_domain(const rt::Args &a, py::handle domain, const char *kind, py::handle name);

// Called once when the module executes: notes the `ast` module's node
// classes for the index evaluator.
void remember_ast_module();

}  // namespace sparseforge::resolution
