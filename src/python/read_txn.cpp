// The `QuelvarnReadTxn` class: a read transaction pinned to one published snapshot.
// Instances are only made by Quelvarn.begin_read.
#include <memory>
#include <new>

#include "core/store/read_txn.h"
#include "python/binding.h"
#include "python/search_py.h"

namespace quelvarn::py {

namespace {

// tp_alloc only zeroes memory, so txn is constructed by placement new in new_read_txn and
// destroyed by hand in read_txn_dealloc.
struct ReadTxnObject {
    PyObject_HEAD
    std::shared_ptr<ReadTxn> txn;
};

// The type object, kept by the first module initialization (instances are made from C++).
PyTypeObject* g_read_txn_type = nullptr;

// Dereferences without a check; Python cannot instantiate the type, so every instance comes from
// new_read_txn, where the field is constructed.
ReadTxn& txn_of(PyObject* self) { return *reinterpret_cast<ReadTxnObject*>(self)->txn; }

void read_txn_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ReadTxnObject*>(obj);
    // The type is read before tp_free releases the object, and it is released last: heap types
    // made by PyType_FromSpec are kept alive by their instances.
    PyTypeObject* type = Py_TYPE(obj);
    // Dropping an open transaction closes it, so a forgotten one does not hold vacuum off.
    if (self->txn) self->txn->close();
    // An explicit destructor call pairs with the placement new; tp_free would not run it.
    self->txn.~shared_ptr<ReadTxn>();
    type->tp_free(obj);
    Py_DECREF(type);
}

// Idempotent, so a close followed by __exit__ or by dealloc does no harm.
PyObject* txn_close(PyObject* self, PyObject*) {
    txn_of(self).close();
    Py_RETURN_NONE;
}

PyObject* txn_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// The exception triple is accepted and ignored. Returning False lets any exception from the
// with-block propagate.
PyObject* txn_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
    PyObject *a = Py_None, *b = Py_None, *c = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:__exit__", const_cast<char**>(kwlist), &a, &b, &c)) {
        return nullptr;
    }
    txn_of(self).close();
    Py_RETURN_FALSE;
}

PyObject* txn_count(PyObject* self, PyObject*) {
    ReadTxn& txn = txn_of(self);
    // The count runs with the lock released; a failure becomes a Python exception through
    // raise_error.
    auto r = without_gil([&] { return txn.count(); });
    if (!r.is_ok()) return raise_error(r.error());
    return PyLong_FromUnsignedLongLong(r.value());
}

// One body serves all three search kinds; each instantiation is one entry of the method table.
template <SearchKind Kind>
PyObject* txn_search(PyObject* self, PyObject* args, PyObject* kwds) {
    // The lambda searches through its own copy of the shared_ptr, which holds the transaction for
    // the whole unlocked search independently of the Python object.
    std::shared_ptr<ReadTxn> txn = reinterpret_cast<ReadTxnObject*>(self)->txn;
    return search_method(Kind, args, kwds, [&](SearchKind k, const SearchArgs& sa, const std::optional<std::string>& f) {
        return txn->search(k, sa, f);
    });
}

PyMethodDef read_txn_methods[] = {
    QV_NOARG_METHOD("close", txn_close,
                    "close($self)\n--\n\nEnd the transaction; later queries raise ValueError. Idempotent."),
    QV_NOARG_METHOD("__enter__", txn_enter, "__enter__($self)\n--\n\n"),
    QV_KW_METHOD("__exit__", txn_exit, "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    QV_NOARG_METHOD("count", txn_count, "count($self)\n--\n\nNumber of live documents in the pinned snapshot."),
    QV_KW_METHOD("search", txn_search<SearchKind::Plain>, kSearchDoc),
    QV_KW_METHOD("search_bm25", txn_search<SearchKind::Bm25>, kSearchBm25Doc),
    QV_KW_METHOD("search_query", txn_search<SearchKind::Query>, kSearchQueryDoc),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kReadTxnDoc =
    "A long-lived read transaction opened by Quelvarn.begin_read().\n\n"
    "It pins one stable, point-in-time snapshot of the store across many queries. Scoring runs "
    "lock-free over that snapshot, so the transaction never blocks the writer: writes keep "
    "committing by swapping in new snapshots while this transaction keeps its own reference. "
    "While it is open, vacuum (which renumbers documents) is deferred, so close it promptly, "
    "or use it as a context manager.";

}  // namespace

// The only place instances are made. It fails with RuntimeError until create_read_txn_type has
// stored the type.
PyObject* new_read_txn(std::shared_ptr<ReadTxn> txn) {
    if (g_read_txn_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "QuelvarnReadTxn type is not initialized");
        return nullptr;
    }
    auto* obj = reinterpret_cast<ReadTxnObject*>(g_read_txn_type->tp_alloc(g_read_txn_type, 0));
    if (obj == nullptr) return nullptr;
    // Moves the caller's reference into the zeroed slot without assigning over unconstructed
    // memory.
    new (&obj->txn) std::shared_ptr<ReadTxn>(std::move(txn));
    return reinterpret_cast<PyObject*>(obj);
}

PyTypeObject* create_read_txn_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(read_txn_dealloc)},
        {Py_tp_doc, const_cast<char*>(kReadTxnDoc)},
        {Py_tp_methods, read_txn_methods},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION stops QuelvarnReadTxn() from Python, which would give an object whose
    // shared_ptr was never constructed.
    PyType_Spec type_def = {"quelvarn.QuelvarnReadTxn", static_cast<int>(sizeof(ReadTxnObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
    // Only the first type created is kept, with an extra reference; later calls still return a
    // fresh type for their module, but instances are always made from the first one.
    if (type != nullptr && g_read_txn_type == nullptr) {
        Py_INCREF(type);  // kept for the life of the process
        g_read_txn_type = type;
    }
    return type;
}

}  // namespace quelvarn::py
