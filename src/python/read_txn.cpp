// The `QuelvarnReadTxn` class: a read transaction pinned to one published snapshot.
// Instances are only made by Quelvarn.begin_read.
#include "python/binding.h"

namespace quelvarn::py {

namespace {

struct ReadTxnObject {
    PyObject_HEAD
};

void read_txn_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

constexpr const char* kReadTxnDoc =
    "A long-lived read transaction opened by Quelvarn.begin_read().\n\n"
    "It pins one stable, point-in-time snapshot of the store across many queries. Scoring runs "
    "lock-free over that snapshot, so the transaction never blocks the writer: writes keep "
    "committing by swapping in new snapshots while this transaction keeps its own reference. "
    "While it is open, vacuum (which renumbers documents) is deferred, so close it promptly, "
    "or use it as a context manager.";

}  // namespace

PyTypeObject* create_read_txn_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(read_txn_dealloc)},
        {Py_tp_doc, const_cast<char*>(kReadTxnDoc)},
        {0, nullptr},
    };
    PyType_Spec type_def = {"quelvarn.QuelvarnReadTxn", static_cast<int>(sizeof(ReadTxnObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
}

}  // namespace quelvarn::py
