// The `Quelvarn` handle class: argument conversion of the constructor, the method table and
// destruction. Method bodies live in the core; this file only converts arguments and results.
#include "python/binding.h"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <new>

#include "core/store/store.h"

namespace quelvarn::py {

namespace {

struct HandleObject {
    PyObject_HEAD
    std::shared_ptr<Store> store;
    PyObject* weakreflist;
};

// Converts an optional unsigned 64-bit argument: None means absent; a negative int raises
// OverflowError, a non-int TypeError.
bool convert_opt_u64(PyObject* obj, const char* name, std::optional<uint64_t>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be int or None, not %.200s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool utf8_arg(PyObject* str, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (p == nullptr) return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"storage_path",       "wal_sync_interval_ms", "proc_lock_timeout_ms",
                                   "assume_external_process_lock", "open_readonly_wal", "non_blocking_reads",
                                   "auto_persist_wal",   nullptr};
    PyObject* path = nullptr;
    PyObject* wal_interval = Py_None;
    PyObject* lock_timeout = Py_None;
    PyObject* assume_ext = Py_False;
    PyObject* readonly = Py_False;
    PyObject* nonblocking = Py_False;
    PyObject* auto_persist = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|OOO!O!O!O!:Quelvarn", const_cast<char**>(kwlist), &path,
                                     &wal_interval, &lock_timeout, &PyBool_Type, &assume_ext, &PyBool_Type,
                                     &readonly, &PyBool_Type, &nonblocking, &PyBool_Type, &auto_persist)) {
        return nullptr;
    }
    OpenOptions opts;
    if (!utf8_arg(path, opts.storage_path)) return nullptr;
    if (opts.storage_path.find('\0') != std::string::npos) {
        // The operating system would silently cut the path at the NUL and open another place.
        PyErr_SetString(PyExc_ValueError, "storage_path contains an embedded null byte");
        return nullptr;
    }
    if (!convert_opt_u64(wal_interval, "wal_sync_interval_ms", opts.wal_sync_interval_ms)) return nullptr;
    if (!convert_opt_u64(lock_timeout, "proc_lock_timeout_ms", opts.proc_lock_timeout_ms)) return nullptr;
    opts.assume_external_process_lock = assume_ext == Py_True;
    opts.open_readonly_wal = readonly == Py_True;
    opts.non_blocking_reads = nonblocking == Py_True;
    opts.auto_persist_wal = auto_persist == Py_True;

    Result<std::shared_ptr<Store>> opened = Error::io(ErrorKind::Other, "not opened");
    {
        AllowThreads nogil;
        opened = Store::open(opts);
    }
    if (!opened.is_ok()) return raise_error(opened.error());

    auto* self = reinterpret_cast<HandleObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    new (&self->store) std::shared_ptr<Store>(opened.take_value());
    self->weakreflist = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

void handle_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<HandleObject*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(obj);
    {
        // Syncing the log and unmapping large files must not stall other Python threads.
        AllowThreads nogil;
        if (self->store) self->store->on_handle_drop();
        self->store.reset();
    }
    self->store.~shared_ptr<Store>();
    type->tp_free(obj);
    Py_DECREF(type);
}

PyMemberDef handle_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(HandleObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef handle_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kHandleDoc =
    "Quelvarn(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
    "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
    "auto_persist_wal=True)\n--\n\n";

}  // namespace

PyTypeObject* create_handle_type() {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(handle_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
        {Py_tp_methods, handle_methods},
        {Py_tp_members, handle_members},
        {Py_tp_doc, const_cast<char*>(kHandleDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"quelvarn.Quelvarn", static_cast<int>(sizeof(HandleObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace quelvarn::py
