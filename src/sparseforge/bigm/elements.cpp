// The loosest bounds over the elements of an indexed variable (see
// elements.hpp).
#include "elements.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sparseforge::bigm {

using namespace pyops;

namespace {

enum SideIx { Lo = 0, Hi = 1 };

// One side (lower or upper) of a symbol's elements.  Elements with a
// collected bound keep the value found (collected bounds only narrow, so
// it stays true); the others are pending: a collected bound may come for
// them later.
struct SideState {
    std::multiset<double> values;                     // of the elements with a bound
    std::vector<std::pair<Py_ssize_t, Side>> pending;  // (column, value so far) without a collected bound
    Py_ssize_t unbounded = 0;                         // pending elements without any bound
    Py_ssize_t seen = 0;                              // collected-dict size at the last look
};

struct SymbolState {
    Py_ssize_t scanned = 0;  // columns of var_names examined
    bool any = false;        // an element was found
    SideState side[2];
};

struct ElementCache {
    // The objects the states were made from; any other object means a new
    // registry or new collections, and everything is made again.
    py::object var_names, bounds, lbs, ubs;
    std::unordered_map<std::string, SymbolState> symbols;
};

const char *const kCapsule = "tanvex.sparseforge.element_bounds";

void destroy(PyObject *capsule) {
    delete static_cast<ElementCache *>(PyCapsule_GetPointer(capsule, kCapsule));
}

// getattr(self, name, None).
py::object attr_or_none(py::handle self, py::handle name) {
    py::object v = optional_attr(self, name);
    return v ? v : py::object(py::none());
}

// The generator's cache (the capsule that owns it, to be held while the
// cache is in use), made anew when the objects it was made from are not the
// generator's objects now.
py::object cache_of(py::handle self, py::handle var_names, py::handle bounds, py::handle lbs, py::handle ubs) {
    py::object held = attr_or_none(self, RT_STR("_element_bound_cache"));
    if (PyCapsule_IsValid(held.ptr(), kCapsule)) {
        auto *cache = static_cast<ElementCache *>(PyCapsule_GetPointer(held.ptr(), kCapsule));
        if (cache->var_names.ptr() == var_names.ptr() && cache->bounds.ptr() == bounds.ptr() &&
            cache->lbs.ptr() == lbs.ptr() && cache->ubs.ptr() == ubs.ptr())
            return held;
    }
    auto fresh = std::make_unique<ElementCache>();
    fresh->var_names = obj(var_names);
    fresh->bounds = obj(bounds);
    fresh->lbs = obj(lbs);
    fresh->ubs = obj(ubs);
    py::object capsule = steal(PyCapsule_New(fresh.get(), kCapsule, destroy));
    fresh.release();
    rt::set_attr(self, RT_STR("_element_bound_cache"), capsule);
    return capsule;
}

Py_ssize_t size_or_zero(py::handle d) { return PyDict_Check(d.ptr()) ? PyDict_GET_SIZE(d.ptr()) : 0; }

// Whether the column name is symbol_... or symbol[...].
bool element_of(PyObject *name, std::string_view symbol) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) {
        PyErr_Clear();  // a name with lone surrogates is nobody's element
        return false;
    }
    const std::string_view v(s, static_cast<size_t>(n));
    return v.size() > symbol.size() && v.compare(0, symbol.size(), symbol) == 0 &&
           (v[symbol.size()] == '_' || v[symbol.size()] == '[');
}

Side side_of(const Interval &iv, int side) { return side == Lo ? iv.lo : iv.hi; }

// Adds one element's side.
void take(SideState &st, Py_ssize_t column, const ColumnBounds &cb, int side) {
    const Side v = side_of(cb.interval, side);
    if (v) st.values.insert(*v);
    if (!cb.collected[side]) {
        st.pending.emplace_back(column, v);
        if (!v) ++st.unbounded;
    }
}

// Looks again at the pending elements of a side: those that gained a
// collected bound since take their new value.
void recheck(py::handle self, py::handle var_names, SideState &st, int side) {
    std::vector<std::pair<Py_ssize_t, Side>> pending, still;
    pending.swap(st.pending);
    for (auto &[column, old] : pending) {
        if (column >= PyList_GET_SIZE(var_names.ptr())) continue;
        py::object name = obj(PyList_GET_ITEM(var_names.ptr(), column));
        const ColumnBounds cb = column_bounds(self, name);
        if (!cb.collected[side]) {
            still.emplace_back(column, old);
            continue;
        }
        if (old) {
            auto at = st.values.find(*old);
            if (at != st.values.end()) st.values.erase(at);
        } else {
            --st.unbounded;
        }
        if (const Side v = side_of(cb.interval, side)) st.values.insert(*v);
    }
    st.pending.insert(st.pending.end(), still.begin(), still.end());
}

}  // namespace

SymbolBounds symbol_bounds(py::handle self, py::handle symbol) {
    if (!PyUnicode_Check(symbol.ptr())) return {};
    Py_ssize_t sn = 0;
    const char *sp = PyUnicode_AsUTF8AndSize(symbol.ptr(), &sn);
    if (!sp) {
        PyErr_Clear();
        return {};
    }
    const std::string key(sp, static_cast<size_t>(sn));

    py::object var_names = rt::attr(self, RT_STR("var_names"));
    if (!PyList_Check(var_names.ptr())) return {};
    py::object bounds = attr_or_none(self, RT_STR("bounds"));
    py::object lbs = attr_or_none(self, RT_STR("_collected_lbs"));
    py::object ubs = attr_or_none(self, RT_STR("_collected_ubs"));
    // Held for the whole call: Python code run meanwhile may replace it.
    py::object capsule = cache_of(self, var_names, bounds, lbs, ubs);
    ElementCache &cache = *static_cast<ElementCache *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
    const Py_ssize_t sizes[2] = {size_or_zero(lbs), size_or_zero(ubs)};

    auto [it, made] = cache.symbols.try_emplace(key);
    SymbolState &st = it->second;
    // Columns gone, or collected bounds removed: start again.
    if (!made && (PyList_GET_SIZE(var_names.ptr()) < st.scanned || sizes[Lo] < st.side[Lo].seen ||
                  sizes[Hi] < st.side[Hi].seen))
        st = SymbolState{};
    if (st.scanned == 0) {
        st.side[Lo].seen = sizes[Lo];
        st.side[Hi].seen = sizes[Hi];
    }

    // Pending elements: looked at again only once enough bounds were
    // collected since for every one of them to have gained its own, so each
    // look is paid for by as many new bounds.
    for (int side : {Lo, Hi}) {
        SideState &ss = st.side[side];
        if (ss.pending.empty() || sizes[side] - ss.seen < static_cast<Py_ssize_t>(ss.pending.size())) continue;
        recheck(self, var_names, ss, side);
        ss.seen = sizes[side];
    }

    // New columns.
    while (st.scanned < PyList_GET_SIZE(var_names.ptr())) {
        const Py_ssize_t column = st.scanned;
        py::object name = obj(PyList_GET_ITEM(var_names.ptr(), column));
        if (element_of(name.ptr(), key)) {
            const ColumnBounds cb = column_bounds(self, name);
            st.any = true;
            take(st.side[Lo], column, cb, Lo);
            take(st.side[Hi], column, cb, Hi);
        }
        ++st.scanned;
    }

    SymbolBounds out;
    out.has_elements = st.any;
    const SideState &lo = st.side[Lo], &hi = st.side[Hi];
    if (st.any && lo.unbounded == 0 && !lo.values.empty()) out.interval.lo = *lo.values.begin();
    if (st.any && hi.unbounded == 0 && !hi.values.empty()) out.interval.hi = *hi.values.rbegin();
    return out;
}

}  // namespace sparseforge::bigm
