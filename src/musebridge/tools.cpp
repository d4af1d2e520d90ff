// The feedback call, the generate and ask tools, and the insight workflow.
#include "common.hpp"

namespace musebridge {

namespace {

const char *const kFeedbackPromptHead =
    "Translate the following optimization solution into clear, non-technical language for a lay user. "
    "Include key findings and suggested next steps.\n\nSolution:\n";

// f"{value}"
py::object formatted(py::handle value) { return rt::steal(PyObject_Format(value.ptr(), nullptr)); }

py::object text_of(py::handle value) { return rt::steal(PyObject_Str(value.ptr())); }

py::handle str_type() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }

// The one-entry error payload {"error": prefix + f"{exc}"}.
py::object error_payload(const char *prefix, py::error_already_set &e) {
    py::dict payload;
    payload[RT_STR("error")] = py::str(prefix) + formatted(e.value());
    return payload;
}

// json.dumps(value, indent=2[, sort_keys=True], default=str); the text of
// `value` when JSON cannot show it.  A tool that has done all its work must
// not lose it to a result that JSON cannot encode (keys of mixed kinds that
// cannot be sorted, keys JSON does not accept, a circular reference).
py::object json_text(py::handle json, py::handle value, bool sort_keys) {
    py::object dumps = rt::attr(json, RT_STR("dumps"));
    if (sort_keys) {
        try {
            return dumps(value, py::arg("indent") = 2, py::arg("sort_keys") = true, py::arg("default") = str_type());
        } catch (py::error_already_set &e) {
            if (!ordinary(e)) throw;
        }
    }
    try {
        return dumps(value, py::arg("indent") = 2, py::arg("default") = str_type());
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
    }
    return text_of(value);
}

// The summary picked from a feedback dictionary, as text: a str as it is, a
// dict, list or tuple as JSON, anything else by its str() text.
py::object summary_text(py::handle json, py::handle value) {
    if (PyUnicode_Check(value.ptr())) return borrow(value);
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        return json_text(json, value, false);
    return text_of(value);
}

// After a failed generation: remove the artifact directory if nothing was
// written into it (rmdir removes only an empty directory).  The generation's
// error stays the one reported; only an interruption during the removal
// replaces it.
void remove_if_empty(py::handle directory, py::error_already_set *failure) {
    rt::Uninterrupted whole;  // the removal runs whole
    try {
        rt::attr(py::module_::import("os"), RT_STR("rmdir"))(directory);
    } catch (py::error_already_set &e) {
        if (ordinary(e)) return;
        if (failure) PyException_SetContext(e.value().ptr(), failure->value().inc_ref().ptr());
        throw;
    }
}

// After a cancelled call: remove the artifact directory with whatever was
// written into it.  Its path was to be reported in the call's result, which
// reaches no one now; a generation that goes on after the cancellation
// (the LLM layer is waited for: nothing is raised into it) has written both
// files by then.  The cancellation stays the error raised; only an
// interruption during the removal replaces it.
void remove_folder(py::handle directory, py::error_already_set *cancelled) {
    rt::Uninterrupted whole;  // the removal runs whole
    try {
        rt::attr(py::module_::import("shutil"), RT_STR("rmtree"))(directory);
    } catch (py::error_already_set &e) {
        if (ordinary(e)) return;
        if (cancelled) PyException_SetContext(e.value().ptr(), cancelled->value().inc_ref().ptr());
        throw;
    }
}

// What an insight call whose work stopped with an error leaves of its
// artifact directory: nothing once the call is cancelled (whatever the
// error); after a failed generation, what the generation wrote (an empty
// directory is removed); after a later failure, the directory as it is.
void clean_up_after_failure(py::handle directory, bool generated, py::error_already_set *error) {
    if (rt::cancellation_requested())
        remove_folder(directory, error);
    else if (!generated)
        remove_if_empty(directory, error);
}

// The insight workflow once its artifact directory is made: generation into
// it, the solve, the feedback, the result.  `generated` is set once
// generation has returned.
py::object insight_in_folder(Args &a, py::handle prompt, py::handle provider, py::handle llm_model,
                             py::handle iterations, py::handle solver, py::handle path_type,
                             py::handle directory_text, bool &generated);

}  // namespace

py::object ask_for_feedback_body(Args &a) {
    auto [prompt, model_file, data_file, llm_model, provider] = a.take<5>();
    py::object build = a.global("_build_llm_kwargs");
    py::object llm_kwargs = build(py::arg("llm_model") = llm_model, py::arg("provider") = provider);
    py::object run = a.global("_run_in_thread");
    py::object generative_feedback = a.global("generative_feedback");
    return call(run, py::make_tuple(generative_feedback, prompt, model_file, data_file), py::dict(), llm_kwargs);
}

// The arguments go to the back end as given: it converts and tests them
// (`iterations` first), once.
py::object generate_tool_body(Args &a) {
    auto [prompt, model_file, data_file, llm_model, provider, iterations] = a.take<6>();
    py::object generate = a.global("_generate_with_best_available_backend");
    return generate(prompt, model_file, data_file, py::arg("iterations") = iterations,
                    py::arg("llm_model") = llm_model, py::arg("provider") = provider);
}

py::object ask_tool_body(Args &a) {
    auto [prompt, model_file, data_file, llm_model, provider] = a.take<5>();
    py::object ask = a.global("_ask_for_feedback");
    return ask(prompt, model_file, data_file, py::arg("llm_model") = llm_model, py::arg("provider") = provider);
}

py::object insight_tool_body(Args &a) {
    auto [prompt, provider, llm_model, iterations_arg, solver] = a.take<5>();
    py::object iterations = as_int("iterations", iterations_arg);
    require_str("prompt", prompt);
    require_optional_str("provider", provider);
    require_optional_str("llm_model", llm_model);
    require_str("solver", solver);

    // The artifact directory, made, and its removal arranged, in one
    // uninterrupted step: nothing can raise between the folder being made
    // and the `try` that removes it when generation fails.
    py::object path_type = a.global("Path");
    py::object mkdtemp = rt::attr(a.global("tempfile"), RT_STR("mkdtemp"));
    py::object directory_text;
    {
        rt::Uninterrupted whole;
        directory_text = mkdtemp(py::arg("prefix") = "tanvex_mcp_");
    }

    // The rest of the workflow.  When generation fails before writing
    // anything, the empty directory would be left behind with its path never
    // reported: it is removed; when the call is cancelled, at any point up to
    // its result, the directory goes with all it holds (the result reporting
    // it reaches no one).
    bool generated = false;
    try {
        py::object result = insight_in_folder(a, prompt, provider, llm_model, iterations, solver, path_type,
                                              directory_text, generated);
        rt::raise_if_cancelled();  // cancelled while the result was made
        // Cancelled later, before the result reaches the client: the folder
        // goes (the server runs this once it knows).
        py::object rmtree = rt::attr(py::module_::import("shutil"), RT_STR("rmtree"));
        py::object partial = rt::attr(py::module_::import("functools"), RT_STR("partial"));
        rt::undo_if_result_dropped(partial(rmtree, directory_text, py::arg("ignore_errors") = true));
        return result;
    } catch (py::error_already_set &e) {
        clean_up_after_failure(directory_text, generated, &e);
        throw;
    } catch (...) {
        rt::PendingErrorAside aside;
        clean_up_after_failure(directory_text, generated, nullptr);
        throw;
    }
}

namespace {

py::object insight_in_folder(Args &a, py::handle prompt, py::handle provider, py::handle llm_model,
                             py::handle iterations, py::handle solver, py::handle path_type,
                             py::handle directory_text, bool &generated) {
    // The two file paths, then generation.
    rt::raise_if_cancelled();
    py::object artifact_dir = path_type(directory_text);
    py::object now = rt::attr(rt::attr(a.global("datetime"), RT_STR("now"))(), RT_STR("strftime"));
    py::object timestamp = now("%Y-%m-%d_%H-%M-%S");
    py::object base_name = py::str("gen_tanvex_") + formatted(timestamp);
    py::object model_path = rt::steal(PyNumber_TrueDivide(artifact_dir.ptr(), (base_name + py::str(".mod")).ptr()));
    py::object data_path = rt::steal(PyNumber_TrueDivide(artifact_dir.ptr(), (base_name + py::str(".dat")).ptr()));
    py::object stats;
    {
        py::object generate = a.global("_generate_with_best_available_backend");
        py::object model_text = text_of(model_path), data_text = text_of(data_path);
        stats = generate(prompt, model_text, data_text, py::arg("iterations") = iterations,
                         py::arg("llm_model") = llm_model, py::arg("provider") = provider);
    }
    generated = true;

    // Solve; a failure becomes the error payload.
    py::object results;
    try {
        py::object solve = a.global("solve");
        py::object model_text = text_of(model_path), data_text = text_of(data_path);
        py::object backend = a.global("_solve_backend")(solver);
        results = solve(model_text, data_text, py::arg("solver") = backend);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        results = error_payload("Error solving generated model: ", e);
    }

    py::object json = a.global("json");
    py::object solution_json = json_text(json, results, true);
    py::object feedback_prompt = rt::steal(PyNumber_Add(py::str(kFeedbackPromptHead).ptr(), solution_json.ptr()));

    // Ask for the lay explanation; a failure becomes the error payload.
    py::object feedback;
    try {
        py::object ask = a.global("_ask_for_feedback");
        py::object model_text = text_of(model_path), data_text = text_of(data_path);
        feedback = ask(feedback_prompt, model_text, data_text, py::arg("llm_model") = llm_model,
                       py::arg("provider") = provider);
    } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
        feedback = error_payload("Error generating feedback: ", e);
    }

    py::object summary;
    if (PyDict_Check(feedback.ptr())) {
        // The first truthy of its "feedback" and "summary" entries, else its JSON.
        py::object get = rt::attr(feedback, RT_STR("get"));
        py::object picked = get("feedback");
        bool found = rt::truthy(picked);
        if (!found) {
            picked = get("summary");
            found = rt::truthy(picked);
        }
        summary = found ? summary_text(json, picked) : json_text(json, feedback, false);
    } else if (PyUnicode_CheckExact(feedback.ptr())) {
        summary = feedback;
    } else {
        summary = text_of(feedback);
    }

    py::list items;
    for (py::handle item : {py::handle(RT_STR("# GenAI Insight")), py::handle(RT_STR("")),
                            py::handle(RT_STR("## Problem Description")), py::handle(RT_STR("")), py::handle(prompt),
                            py::handle(RT_STR("")), py::handle(RT_STR("## Insight")), py::handle(RT_STR("")),
                            py::handle(summary), py::handle(RT_STR(""))})
        items.append(item);
    py::object markdown = rt::steal(PyUnicode_Join(RT_STR("\n").ptr(), items.ptr()));

    py::dict result;
    result[RT_STR("model_path")] = text_of(model_path);
    result[RT_STR("data_path")] = text_of(data_path);
    result[RT_STR("stats")] = stats;
    result[RT_STR("results")] = results;
    result[RT_STR("feedback")] = feedback;
    result[RT_STR("markdown")] = markdown;
    return result;
}

}  // namespace

}  // namespace musebridge
