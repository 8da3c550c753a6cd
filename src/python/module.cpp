// Entry point of the `quelvarn` extension module: registers, in order, the handle class,
// the read-transaction class, the two exception types and the module functions.
#include "python/binding.h"
#include "python/json_scan_py.h"

#include <string>
#include <vector>

#include "core/persist/checkpoint.h"
#include "core/text/tokenizer.h"
#include "python/convert.h"

namespace quelvarn::py {

namespace {

// Tokens of a text exactly as indexing and queries see them; for tests and diagnostics.
PyObject* debug_tokenize(PyObject*, PyObject* args, PyObject* kwds) {
    // One argument, positional or as text=; the name after the colon is the one that argument
    // errors report.
    static const char* kwlist[] = {"text", nullptr};
    PyObject* text_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_tokenize", const_cast<char**>(kwlist), &text_o)) return nullptr;
    std::string text;
    if (!str_arg(text_o, "text", text)) return nullptr;
    std::vector<std::string> tokens;
    {
        // The text was already copied into a std::string, and the list is built only after this
        // scope closes, so no Python object is touched inside it.
        AllowThreads nogil;
        tokens = tokenize(text);
    }
    // The list is created at its final length, and each slot is filled below by PyList_SET_ITEM,
    // which takes over the new reference.
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(tokens.size()));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // With "replace", invalid UTF-8 in a token becomes U+FFFD instead of raising
        // UnicodeDecodeError.
        PyObject* t = PyUnicode_DecodeUTF8(tokens[i].data(), static_cast<Py_ssize_t>(tokens[i].size()), "replace");
        if (t == nullptr) {
            // Slots not yet filled are NULL, which list deallocation skips, so dropping the
            // half-filled list releases only the tokens already stored.
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), t);
    }
    return out;
}

// Rewrites the store at base with the lock released and returns None; every failure of the core
// call, whatever its kind, is raised as OSError carrying the core error's message.
PyObject* downgrade_snapshot(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"base", nullptr};
    PyObject* base_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_downgrade_snapshot_to_legacy_v3", const_cast<char**>(kwlist),
                                     &base_o)) {
        return nullptr;
    }
    std::string base;
    if (!str_arg(base_o, "base", base)) return nullptr;
    // A path with an embedded NUL would be cut short once handed to C string APIs and would name a
    // different path; ValueError matches what Python's os functions raise for it.
    if (base.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "base contains an embedded null byte");
        return nullptr;
    }
    Status st = without_gil([&] { return downgrade_snapshot_to_legacy_v3(base); });
    if (!st.is_ok()) return raise_error(Error::python(PyExc::OSError, st.error().message()));
    Py_RETURN_NONE;
}

// The all-null entry ends the table; PyModule_AddFunctions stops there.
PyMethodDef module_functions[] = {
    QV_KW_METHOD("scan_json_text", scan_json_text, kScanJsonTextDoc),
    QV_KW_METHOD("scan_json_chunk", scan_json_chunk, kScanJsonChunkDoc),
    QV_KW_METHOD("scan_json_texts", scan_json_texts, kScanJsonTextsDoc),
    QV_KW_METHOD("_downgrade_snapshot_to_legacy_v3", downgrade_snapshot,
                 "_downgrade_snapshot_to_legacy_v3(base)\n--\n\n"
                 "Rewrite the snapshot of the store in directory `base` in the older layout without term "
                 "frequencies; the store still opens and scores through the fallback such stores take."),
    QV_KW_METHOD("_tokenize", debug_tokenize,
                 "_tokenize(text)\n--\n\nThe index tokens of `text`, in order, as indexing and queries produce them."),
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in process globals instead of
// per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quelvarn",
    "Embedded full-text search store.",
    -1,
    nullptr,  // the functions are added after the exceptions, see PyInit_quelvarn
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A null type means its create function already failed with an error set, and false passes that
// error on. PyModule_AddObject takes the reference only on success, so on failure it is dropped
// here.
bool add_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (type == nullptr) return false;
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

// On failure only the extra reference is given back, and the global's own stays.
bool add_exception(PyObject* module, PyObject* exc, const char* name) {
    Py_INCREF(exc);  // the module gets its own reference; the global keeps the first one
    if (PyModule_AddObject(module, name, exc) < 0) {
        Py_DECREF(exc);
        return false;
    }
    return true;
}

}  // namespace

}  // namespace quelvarn::py

// Any failing step drops the module, which releases whatever was already added to it, and the
// error that step set reaches the import.
PyMODINIT_FUNC PyInit_quelvarn(void) {
    using namespace quelvarn::py;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    // The || chain stops at the first failure. ensure_exception_types must run before the two
    // exception globals are read, because add_exception increments them without a null check.
    if (!add_type(m, create_handle_type(), "Quelvarn") || !add_type(m, create_read_txn_type(), "QuelvarnReadTxn") ||
        !ensure_exception_types() || !add_exception(m, RecoveryRequiredError, "RecoveryRequiredError") ||
        !add_exception(m, TransientStateError, "TransientStateError") ||
        PyModule_AddFunctions(m, module_functions) < 0 || PyModule_AddStringConstant(m, "__version__", QUELVARN_VERSION) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
