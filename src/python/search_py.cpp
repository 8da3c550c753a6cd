// Argument conversion and result conversion of the search methods.
#include "python/search_py.h"

#include "python/convert.h"

namespace quelvarn::py {

namespace {

// Decodes with replacement, so stored bytes that are not valid UTF-8 come back with U+FFFD instead
// of raising.
PyObject* text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// An absent optional becomes None, a new reference like the text case.
PyObject* opt_text(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return text(*s);
}

// The number is read as a double, then search_boost checks it and narrows it to float; its error
// is raised as a Python exception.
bool boost_arg(PyObject* obj, const char* name, float& out) {
    double d = 1.0;
    if (!f64_arg(obj, name, d)) return false;
    auto f = search_boost(d);
    if (!f.is_ok()) {
        raise_error(f.error());
        return false;
    }
    out = f.value();
    return true;
}

}  // namespace

// Each kind parses only its own keywords. Pointers left at nullptr mark arguments that were not
// given, so the matching SearchArgs fields keep their defaults. Those preset to Py_None or
// Py_False are converted on every call.
bool parse_search_call(SearchKind kind, PyObject* args, PyObject* kwds, SearchArgs& out,
                       std::optional<std::string>& filter_text) {
    PyObject *query = nullptr, *filter = Py_None, *limit = nullptr, *fuzzy = nullptr, *tboost = nullptr,
             *bboost = nullptr, *ret = Py_False, *hl = Py_False, *window = nullptr, *page = Py_None,
             *page_size = Py_None, *any = Py_False, *budget = Py_None, *op = Py_None;
    switch (kind) {
        case SearchKind::Plain: {
            // 13 names and 13 O codes: query is required and 12 are optional. The order of the
            // pointers must match kw exactly.
            static const char* kw[] = {"query",          "filter",    "limit",     "fuzzy_dist",      "title_boost",
                                       "body_boost",     "return_content", "highlight", "highlight_window", "page",
                                       "page_size",      "match_any", "max_result_bytes", nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOOOOOOO:search", const_cast<char**>(kw), &query,
                                             &filter, &limit, &fuzzy, &tboost, &bboost, &ret, &hl, &window, &page,
                                             &page_size, &any, &budget)) {
                return false;
            }
            break;
        }
        case SearchKind::Bm25: {
            // Bm25 has no fuzzy_dist or boosts, so those pointers stay nullptr and are skipped
            // below.
            static const char* kw[] = {"query", "filter",    "limit",     "return_content",   "highlight",
                                       "highlight_window", "page", "page_size", "match_any", "max_result_bytes",
                                       nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOOOO:search_bm25", const_cast<char**>(kw), &query,
                                             &filter, &limit, &ret, &hl, &window, &page, &page_size, &any,
                                             &budget)) {
                return false;
            }
            break;
        }
        case SearchKind::Query: {
            // Query takes default_operator but not match_any; any stays Py_False, so match_any
            // always ends false for this kind.
            static const char* kw[] = {"query",     "filter",         "limit",     "title_boost",      "body_boost",
                                       "default_operator", "return_content", "highlight", "highlight_window", "page",
                                       "page_size", "max_result_bytes", nullptr};
            if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOOOOOO:search_query", const_cast<char**>(kw),
                                             &query, &filter, &limit, &tboost, &bboost, &op, &ret, &hl, &window,
                                             &page, &page_size, &budget)) {
                return false;
            }
            break;
        }
    }
    // The filter stays JSON text here; the caller passes it on as it is.
    if (!str_arg(query, "query", out.query) || !opt_str_arg(filter, "filter", filter_text)) return false;
    if (limit != nullptr && !u64_arg(limit, "limit", out.limit)) return false;
    // Read as 64 bits first so that a value over UINT32_MAX raises OverflowError instead of
    // wrapping: 4294967296 would otherwise become 0.
    if (fuzzy != nullptr) {
        uint64_t d = 0;
        if (!u64_arg(fuzzy, "fuzzy_dist", d)) return false;
        if (d > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "fuzzy_dist is too large");
            return false;
        }
        out.fuzzy_dist = static_cast<uint32_t>(d);
    }
    if (tboost != nullptr && !boost_arg(tboost, "title_boost", out.title_boost)) return false;
    if (bboost != nullptr && !boost_arg(bboost, "body_boost", out.body_boost)) return false;
    // These run for every kind; a kind without the keyword converts the Py_False default to false.
    if (!bool_arg(ret, "return_content", out.return_content) || !bool_arg(hl, "highlight", out.highlight) ||
        !bool_arg(any, "match_any", out.match_any)) {
        return false;
    }
    if (window != nullptr && !u64_arg(window, "highlight_window", out.highlight_window)) return false;
    // These four default to Py_None, so they also run on every call, including for kinds that lack
    // the keyword.
    return opt_u64_arg(page, "page", out.page) && opt_u64_arg(page_size, "page_size", out.page_size) &&
           opt_u64_arg(budget, "max_result_bytes", out.max_result_bytes) &&
           opt_str_arg(op, "default_operator", out.default_operator);
}

// Each row becomes a 6-tuple. N hands each new reference to the tuple, and the float score is
// widened to double for the d code.
PyObject* rows_to_list(const std::vector<ResultRow>& rows) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ResultRow& r = rows[i];
        PyObject* tup = Py_BuildValue("(NdNNNN)", text(r.id), static_cast<double>(r.score), text(r.title),
                                      text(r.metadata), opt_text(r.content), opt_text(r.highlight));
        // The filled slots are released with the list, and the unfilled NULL slots are skipped.
        if (tup == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tup);
    }
    return list;
}

// The first line up to "--" is the text signature that Python exposes through inspect.signature.
// Its keyword names and order must match the kw array of the same kind in parse_search_call.
const char* const kSearchDoc =
    "search($self, query, filter=None, limit=10, fuzzy_dist=0, title_boost=1.0, body_boost=1.0, "
    "return_content=False, highlight=False, highlight_window=30, page=None, page_size=None, match_any=False, "
    "max_result_bytes=None)\n--\n\n"
    "Word search: a document scores title_boost for each query word in its title and body_boost for each in "
    "its body; every word must match unless match_any. fuzzy_dist allows that many edits per word. Quoted "
    "phrases must occur as written. filter is a JSON metadata filter. Returns a list of "
    "(id, score, title, metadata_json, content, highlight) tuples, best first, newest first among equals.";

// Lists no fuzzy_dist or boosts, matching the Bm25 keyword array.
const char* const kSearchBm25Doc =
    "search_bm25($self, query, filter=None, limit=10, return_content=False, highlight=False, "
    "highlight_window=30, page=None, page_size=None, match_any=False, max_result_bytes=None)\n--\n\n"
    "BM25-ranked search over titles and bodies. Every query word must occur unless match_any; quoted "
    "phrases must occur as written. Returns (id, score, title, metadata_json, content, highlight) tuples.";

// Lists default_operator and no match_any, matching the Query keyword array.
const char* const kSearchQueryDoc =
    "search_query($self, query, filter=None, limit=10, title_boost=1.0, body_boost=1.0, "
    "default_operator=None, return_content=False, highlight=False, highlight_window=30, page=None, "
    "page_size=None, max_result_bytes=None)\n--\n\n"
    "Boolean query search ranked by BM25: +required -prohibited words, \"phrases\", AND/OR/NOT, "
    "parentheses, title:/body: scopes and ^boosts. default_operator='and' makes bare words required. "
    "Returns (id, score, title, metadata_json, content, highlight) tuples.";

}  // namespace quelvarn::py
