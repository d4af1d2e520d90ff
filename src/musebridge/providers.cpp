// Provider names, the keyword arguments of the LLM calls, and the provider,
// model and method listings.
#include <algorithm>
#include <string>
#include <vector>

#include "common.hpp"

namespace musebridge {

namespace {

// One accepted spelling and the identifier it stands for; several spellings may share an
// identifier, as "google" and "gemini" do.
struct Alias {
    const char *name;
    const char *provider;
};
// Accepted provider names (stripped, lower-cased) and their identifiers.
constexpr Alias kProviderAliases[] = {
    {"openai", "openai"},
    {"google", "google"},
    {"gemini", "google"},
    {"ollama", "ollama"},
};

// The accepted names, sorted and joined by ", ".
std::string accepted_names() {
    std::vector<std::string> names;
    for (const Alias &a : kProviderAliases) names.emplace_back(a.name);
    std::sort(names.begin(), names.end());
    std::string out;
    // The separator goes in only once `out` has text, which gives "gemini, google, ollama,
    // openai".
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The provider identifiers in the order their listings are tried, with the
// LLM layer's listing of each.
struct Listing {
    const char *provider;
    const char *function;
};
// The order is also that of the fallback list in list_providers_body. Each `function` is a
// module-level name, looked up when list_models_body needs it.
constexpr Listing kListings[] = {
    {"openai", "list_openai_models"},
    {"google", "list_gemini_models"},
    {"ollama", "list_ollama_models"},
};

// `s` must be a str, since the macro does not test the type; callers rule out None first.
bool is_empty_text(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }

}  // namespace

py::object normalize_provider_body(Args &a) {
    auto [provider] = a.take<1>();  // exactly a str, or None
    // The default is returned as it stands, without passing through the alias table. Only None and
    // "" count as absent: "  " goes on, is stripped to "", matches no alias and raises ValueError,
    // while " Gemini " becomes "gemini" and yields "google".
    if (provider.is_none() || is_empty_text(provider)) return a.global("DEFAULT_PROVIDER");
    py::object stripped = rt::steal(PyObject_CallMethodNoArgs(provider.ptr(), RT_STR("strip").ptr()));
    py::object normalized = rt::steal(PyObject_CallMethodNoArgs(stripped.ptr(), RT_STR("lower").ptr()));
    for (const Alias &alias : kProviderAliases)
        if (PyUnicode_CompareWithASCIIString(normalized.ptr(), alias.name) == 0) return py::str(alias.provider);
    PyErr_Format(PyExc_ValueError, "Unsupported provider '%U'. Expected one of: %s.", provider.ptr(),
                 accepted_names().c_str());
    throw py::error_already_set();
}

py::object build_llm_kwargs_body(Args &a) {
    auto [llm_model, provider] = a.take<2>();  // each exactly a str, or None
    py::dict kwargs;
    // An absent value leaves its key out instead of storing None, so the back end can tell that it
    // must use its own default.
    if (!llm_model.is_none() && !is_empty_text(llm_model)) kwargs[RT_STR("model_name")] = llm_model;
    if (!provider.is_none() && !is_empty_text(provider)) {
        py::object normalize = a.global("_normalize_provider");
        kwargs[RT_STR("llm_provider")] = normalize(provider);
    }
    return kwargs;
}

py::object list_providers_body(Args &a) {
    try {
        py::list providers;
        py::object enumeration = a.global("LLMProvider");
        py::object it = rt::steal(PyObject_GetIter(enumeration.ptr()));
        // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after
        // the loop tells them apart.
        while (PyObject *member = PyIter_Next(it.ptr())) {
            // Takes over the new reference at once, so it is released even if reading `value`
            // throws.
            py::object owned = py::reinterpret_steal<py::object>(member);
            providers.append(rt::attr(owned, RT_STR("value")));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return providers;
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    // Reached after any ordinary error, even one midway through the enumeration; the partial list
    // is dropped and the result is "openai", "google", "ollama".
    py::list fallback;
    for (const Listing &l : kListings) fallback.append(py::str(l.provider));
    return fallback;
}

py::object list_models_body(Args &a) {
    auto [provider, prefix] = a.take<2>();  // each exactly a str, or None
    py::object normalize = a.global("_normalize_provider");
    py::object normalized_provider = normalize(provider);
    for (const Listing &l : kListings) {
        // Python equality is used because the normalizer is looked up by name and may have been
        // rebound to return something other than a str.
        if (!rt::eq(normalized_provider, py::str(l.provider))) continue;
        py::object listing = a.global(l.function);
        int has_prefix = PyObject_IsTrue(prefix.ptr());
        if (has_prefix < 0) throw py::error_already_set();
        // With None or "" the listing is called without the argument, so its own default for
        // `prefix` applies.
        return has_prefix ? listing(py::arg("prefix") = prefix) : listing();
    }
    // normalize_provider_body already rejects unknown names, so this is reached when
    // DEFAULT_PROVIDER or a rebound normalizer gives an identifier that kListings lacks. The
    // message shows the argument as passed, which may be None.
    PyErr_Format(PyExc_ValueError, "Unsupported provider: %S", provider.ptr());
    throw py::error_already_set();
}

py::object list_providers_tool_body(Args &a) { return a.global("list_providers")(); }

py::object list_models_tool_body(Args &a) {
    auto [provider, prefix] = a.take<2>();
    py::object list_models = a.global("list_models");
    return list_models(py::arg("provider") = provider, py::arg("prefix") = prefix);
}

py::object list_methods_tool_body(Args &a) { return a.global("METHODS"); }

}  // namespace musebridge
