// Entry point of the `quelvarn` extension module: registers, in order, the handle class,
// the read-transaction class, the two exception types and the module functions.
#include "python/binding.h"
#include "python/json_scan_py.h"

namespace quelvarn::py {

namespace {

PyMethodDef module_functions[] = {
    QV_KW_METHOD("scan_json_text", scan_json_text, kScanJsonTextDoc),
    QV_KW_METHOD("scan_json_chunk", scan_json_chunk, kScanJsonChunkDoc),
    QV_KW_METHOD("scan_json_texts", scan_json_texts, kScanJsonTextsDoc),
    {nullptr, nullptr, 0, nullptr},
};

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

bool add_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (type == nullptr) return false;
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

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

PyMODINIT_FUNC PyInit_quelvarn(void) {
    using namespace quelvarn::py;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    if (!add_type(m, create_handle_type(), "Quelvarn") || !add_type(m, create_read_txn_type(), "QuelvarnReadTxn") ||
        !ensure_exception_types() || !add_exception(m, RecoveryRequiredError, "RecoveryRequiredError") ||
        !add_exception(m, TransientStateError, "TransientStateError") ||
        PyModule_AddFunctions(m, module_functions) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
