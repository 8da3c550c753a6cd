// The three search methods as the handle and read transactions expose them: argument
// conversion (same names, order and defaults on both classes) and conversion of the result
// rows into a list of 6-tuples.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/search/search.h"
#include "core/store/store.h"
#include "python/binding.h"

namespace quelvarn::py {

// Converts the arguments of `kind`; returns false with a Python error set.
bool parse_search_call(SearchKind kind, PyObject* args, PyObject* kwds, SearchArgs& out,
                       std::optional<std::string>& filter_text);

// [(id, score, title, metadata_json, content or None, highlight or None), ...]
PyObject* rows_to_list(const std::vector<ResultRow>& rows);

// Runs a search through `run(kind, args, filter_text)` with the interpreter lock released.
template <class Run>
PyObject* search_method(SearchKind kind, PyObject* args, PyObject* kwds, Run&& run) {
    SearchArgs sa;
    std::optional<std::string> filter_text;
    if (!parse_search_call(kind, args, kwds, sa, filter_text)) return nullptr;
    auto r = without_gil([&] { return run(kind, sa, filter_text); });
    if (!r.is_ok()) return raise_error(r.error());
    return rows_to_list(r.value());
}

extern const char* const kSearchDoc;
extern const char* const kSearchBm25Doc;
extern const char* const kSearchQueryDoc;

}  // namespace quelvarn::py
