// The `Quelvarn` handle class: argument conversion of the constructor, the method table and
// destruction. Method bodies live in the core; this file only converts arguments and results.
#include "python/binding.h"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <new>

#include "core/filter/filter.h"
#include "core/persist/checkpoint.h"
#include "core/json/result_weight.h"
#include "core/store/read_txn.h"
#include "core/store/store.h"
#include "core/util/fs.h"
#include "python/convert.h"
#include "python/search_py.h"

namespace quelvarn::py {

namespace {

// Instance layout. `store` is a C++ object inside memory the interpreter allocates, so it is built
// by placement new in handle_new and destroyed by hand in handle_dealloc. An empty `store` means
// the handle is closed. `weakreflist` is the slot handle_members points weak references at.
struct HandleObject {
    PyObject_HEAD
    std::shared_ptr<Store> store;
    PyObject* weakreflist;
};

// The store is opened before the Python object is allocated. A failed open therefore returns with
// the exception set and leaves no half-built instance for the deallocator to see.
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
    // "U" admits only str for the path. The two interval arguments are taken as plain objects and
    // checked by opt_u64_arg. "O!" with PyBool_Type makes each flag an exact bool.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|OOO!O!O!O!:Quelvarn", const_cast<char**>(kwlist), &path,
                                     &wal_interval, &lock_timeout, &PyBool_Type, &assume_ext, &PyBool_Type,
                                     &readonly, &PyBool_Type, &nonblocking, &PyBool_Type, &auto_persist)) {
        return nullptr;
    }
    OpenOptions opts;
    // Copied rather than viewed: `opts` is read by the open after the interpreter lock is
    // released.
    if (!str_arg(path, "storage_path", opts.storage_path)) return nullptr;
    if (opts.storage_path.find('\0') != std::string::npos) {
        // The operating system would silently cut the path at the NUL and open another place.
        PyErr_SetString(PyExc_ValueError, "storage_path contains an embedded null byte");
        return nullptr;
    }
    if (!opt_u64_arg(wal_interval, "wal_sync_interval_ms", opts.wal_sync_interval_ms)) return nullptr;
    if (!opt_u64_arg(lock_timeout, "proc_lock_timeout_ms", opts.proc_lock_timeout_ms)) return nullptr;
    // A comparison with Py_True is enough because the "O!" checks above admit only bools.
    opts.assume_external_process_lock = assume_ext == Py_True;
    opts.open_readonly_wal = readonly == Py_True;
    opts.non_blocking_reads = nonblocking == Py_True;
    opts.auto_persist_wal = auto_persist == Py_True;

    Result<std::shared_ptr<Store>> opened = Error::io(ErrorKind::Other, "not opened");
    // The open may wait on the process file lock for up to proc_lock_timeout_ms and may replay the
    // log, so other Python threads keep running meanwhile. A C++ exception from it arrives here as
    // an error.
    opened = without_gil([&]() -> Result<std::shared_ptr<Store>> { return Store::open(opts); });
    if (!opened.is_ok()) return raise_error(opened.error());

    // tp_alloc zero-fills. If it fails, the opened store is released when `opened` goes out of
    // scope.
    auto* self = reinterpret_cast<HandleObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    // Placement new into the raw member; take_value moves the store's only reference in.
    new (&self->store) std::shared_ptr<Store>(opened.take_value());
    self->weakreflist = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

// Weak references are cleared first, while the object is still intact. The store is then dropped
// without the interpreter lock, the member destroyed, and the memory freed. A heap type's
// instances own a reference to their type, released last.
void handle_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<HandleObject*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(obj);
    {
        // Syncing the log and unmapping large files must not stall other Python threads.
        AllowThreads nogil;
        try {
            // The store is empty when close() already ran.
            if (self->store) self->store->on_handle_drop();
        } catch (...) {
            // Nothing may unwind out of a deallocator: it would abort the process.
        }
        // Reset inside the unlocked block, so the Store destructor also runs without the lock when
        // this was the last reference.
        self->store.reset();
    }
    // Pairs with the placement new; the pointer is already empty, so this releases nothing.
    self->store.~shared_ptr<Store>();
    type->tp_free(obj);
    // `type` was read before tp_free because `obj` is unusable afterwards.
    Py_DECREF(type);
}

// Naming __weaklistoffset__ tells a type built from a spec where the weak-reference list lives,
// which makes weakref.ref(handle) work.
PyMemberDef handle_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(HandleObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Does not check for a closed handle. Every method that calls it is entered through open_guarded,
// which refuses closed handles and holds its own reference for the call.
Store& store_of(PyObject* self) { return *reinterpret_cast<HandleObject*>(self)->store; }

// Syncs the log and lets go of the store's files, locks and memory, without the interpreter
// lock: the last holder of a closed handle's store does this.
void release_store(std::shared_ptr<Store> store) {
    AllowThreads nogil;
    try {
        store->on_handle_drop();
    } catch (...) {
        // Reported by the drop itself where it can; nothing may unwind into the interpreter.
    }
    store.reset();
}

// Methods of an open handle. The call holds its own reference to the store, so that a
// close() from another thread meanwhile cannot free it under the call; the store is then
// released when the last such call returns.
template <auto Fn, class... Args>
PyObject* open_guarded(PyObject* self, Args... args) noexcept {
    auto* h = reinterpret_cast<HandleObject*>(self);
    if (!h->store) {
        PyErr_SetString(PyExc_ValueError, "this Quelvarn handle is closed; open the store again to use it");
        return nullptr;
    }
    // Taken under the interpreter lock. From here on, a close() on another thread only empties the
    // handle's member; this copy keeps the Store alive for the call.
    std::shared_ptr<Store> keep = h->store;
    PyObject* out = guarded<Fn, PyObject*, Args...>(self, args...);
    // The handle was closed while this call ran, and this call holds the last reference. The
    // release close() deferred happens here. Both use_count checks run under the lock, so exactly
    // one party sees 1. Example: a close() racing one search sees a count of 2 and skips; the
    // search then sees 1 and releases.
    if (!h->store && keep.use_count() == 1) {
        PyObject *type, *value, *tb;
        // The method's pending exception, if any, is set aside across the unlocked release and
        // restored for the caller.
        PyErr_Fetch(&type, &value, &tb);
        release_store(std::move(keep));
        PyErr_Restore(type, value, tb);
    }
    return out;
}

// Like QV_KW_METHOD but through open_guarded. Casting through void(*)(void) avoids the warning for
// casting between incompatible function types. close, __enter__ and __exit__ use the plain macros
// so they still work on a closed handle.
#define QV_HANDLE_KW_METHOD(name, fn, doc)                                                                     \
    {name,                                                                                                      \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&open_guarded<fn, PyObject*, PyObject*>)), \
     METH_VARARGS | METH_KEYWORDS, doc}
#define QV_HANDLE_NOARG_METHOD(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(&open_guarded<fn, PyObject*>), METH_NOARGS, doc}

PyObject* handle_close(PyObject* self, PyObject*) {
    auto* h = reinterpret_cast<HandleObject*>(self);
    // Moving out empties the member at once, so every later call sees the handle as closed. A
    // second close finds nothing to release.
    std::shared_ptr<Store> store = std::move(h->store);
    h->store.reset();
    // A call still running on another thread keeps the store; it is released when that ends.
    if (store && store.use_count() == 1) release_store(std::move(store));
    Py_RETURN_NONE;
}

PyObject* handle_enter(PyObject* self, PyObject*) {
    if (!reinterpret_cast<HandleObject*>(self)->store) {
        PyErr_SetString(PyExc_ValueError, "this Quelvarn handle is closed; open the store again to use it");
        return nullptr;
    }
    // __enter__ must return a new reference to the object bound by `as`.
    Py_INCREF(self);
    return self;
}

PyObject* handle_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
    PyObject *a = nullptr, *b = nullptr, *c = nullptr;
    // The three arguments are accepted and ignored.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:__exit__", const_cast<char**>(kwlist), &a, &b, &c)) {
        return nullptr;
    }
    PyObject* closed = handle_close(self, nullptr);
    if (closed == nullptr) return nullptr;
    Py_DECREF(closed);
    // False lets an exception raised in the with-block propagate after the close.
    Py_RETURN_FALSE;
}

PyObject* handle_repr(PyObject* self) {
    auto* h = reinterpret_cast<HandleObject*>(self);
    if (!h->store) return PyUnicode_FromString("<quelvarn.Quelvarn (closed)>");
    const std::string& path = h->store->storage_path();
    // Decoded with the filesystem encoding, so non-UTF-8 path bytes still show. %R quotes the
    // result, as in <quelvarn.Quelvarn '/srv/db' read-only>.
    PyObject* p = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (p == nullptr) return nullptr;
    PyObject* out = PyUnicode_FromFormat("<quelvarn.Quelvarn %R%s>", p,
                                         h->store->settings().open_readonly_wal ? " read-only" : "");
    Py_DECREF(p);
    return out;
}

PyObject* none_or_raise(const Status& st) {
    if (!st.is_ok()) return raise_error(st.error());
    Py_RETURN_NONE;
}

PyObject* handle_add(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"id", "content", "title", "metadata", "skip_index", nullptr};
    PyObject *id_o, *content_o, *title_o = Py_None, *meta_o = Py_None, *skip_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OOO:add", const_cast<char**>(kwlist), &id_o, &content_o, &title_o,
                                     &meta_o, &skip_o)) {
        return nullptr;
    }
    // The texts are read in place: a document is not copied before the store copies it.
    HeldTexts held;
    std::string_view id, content;
    std::optional<std::string_view> title, metadata;
    // skip_index is copied rather than viewed.
    std::optional<std::vector<std::string>> skip;
    if (!str_arg(id_o, "id", held, id) || !str_arg(content_o, "content", held, content) ||
        !opt_str_arg(title_o, "title", held, title) || !opt_str_arg(meta_o, "metadata", held, metadata) ||
        !opt_str_list_arg(skip_o, "skip_index", skip)) {
        return nullptr;
    }
    // A missing metadata becomes the literal "{}", which has static storage, so the view stays
    // valid.
    DocInput doc{id, content, title, metadata.value_or(std::string_view("{}"))};
    Store& store = store_of(self);
    return none_or_raise(without_gil([&] { return store.add(doc, skip); }));
}

PyObject* handle_add_batch(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"ids", "contents", "titles", "metadatas", "skip_index", nullptr};
    PyObject *ids_o, *contents_o, *titles_o = Py_None, *metas_o = Py_None, *skip_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OOO:add_batch", const_cast<char**>(kwlist), &ids_o, &contents_o,
                                     &titles_o, &metas_o, &skip_o)) {
        return nullptr;
    }
    // Views of every id, content, title and metadata must stay valid until add_batch returns.
    HeldTexts held;  // the documents are read in place, as in add
    std::vector<std::string_view> ids, contents;
    std::optional<std::vector<std::optional<std::string_view>>> titles;
    std::optional<std::vector<std::string_view>> metas;
    std::optional<std::vector<std::string>> skip;
    if (!str_list_arg(ids_o, "ids", held, ids) || !str_list_arg(contents_o, "contents", held, contents) ||
        !opt_str_or_none_list_arg(titles_o, "titles", held, titles) ||
        !opt_str_list_arg(metas_o, "metadatas", held, metas) || !opt_str_list_arg(skip_o, "skip_index", skip)) {
        return nullptr;
    }
    // Only ids and contents must match. titles and metadatas may be shorter (missing items take
    // defaults) or longer (extra items are ignored).
    if (ids.size() != contents.size()) {
        PyErr_SetString(PyExc_ValueError, "ids and contents must have the same length");
        return nullptr;
    }
    // Example: 3 ids and titles ["a"]. Document 0 gets title "a"; documents 1 and 2 get no title
    // and metadata "{}".
    std::vector<DocInput> docs(ids.size());
    for (size_t j = 0; j < ids.size(); ++j) {
        docs[j].id = ids[j];
        docs[j].content = contents[j];
        // The title stays unset when the list is absent, too short, or holds None at j.
        if (titles && j < titles->size() && (*titles)[j]) docs[j].title = *(*titles)[j];
        docs[j].metadata = (metas && j < metas->size()) ? (*metas)[j] : std::string_view("{}");
    }
    Store& store = store_of(self);
    return none_or_raise(without_gil([&] { return store.add_batch(docs, skip); }));
}

PyObject* handle_delete(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"id", nullptr};
    PyObject* id_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:delete", const_cast<char**>(kwlist), &id_o)) return nullptr;
    // A single id is copied instead of held in place.
    std::string id;
    if (!str_arg(id_o, "id", id)) return nullptr;
    Store& store = store_of(self);
    return none_or_raise(without_gil([&] { return store.remove(id); }));
}

PyObject* handle_persist(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    return none_or_raise(without_gil([&] { return store.persist(); }));
}

PyObject* handle_vacuum(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    // False means vacuum had nothing to compact or deferred for an open read transaction. A
    // failure after its commit point arrives as RecoveryRequiredError through raise_error.
    auto done = without_gil([&] { return store.vacuum(); });
    if (!done.is_ok()) return raise_error(done.error());
    return PyBool_FromLong(done.value() ? 1 : 0);
}

PyObject* handle_refresh_readonly(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    auto fresh = without_gil([&] { return store.refresh_readonly(); });
    if (!fresh.is_ok()) return raise_error(fresh.error());
    return PyBool_FromLong(fresh.value() ? 1 : 0);
}

PyObject* handle_verify_integrity(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"flush", nullptr};
    int flush = 0;
    // "p" takes any object's truth value, unlike bool_arg, which requires an exact bool.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:verify_integrity", const_cast<char**>(kwlist), &flush)) {
        return nullptr;
    }
    Store& store = store_of(self);
    auto report = without_gil([&] { return store.verify_integrity(flush != 0); });
    if (!report.is_ok()) return raise_error(report.error());
    const IntegrityReport& r = report.value();
    // Both lists are created before either is checked. `fail` uses XDECREF because either may be
    // null.
    PyObject* errors = PyList_New(0);
    PyObject* files = PyList_New(0);
    const auto fail = [&]() -> PyObject* {
        Py_XDECREF(errors);
        Py_XDECREF(files);
        return nullptr;
    };
    if (errors == nullptr || files == nullptr) return fail();
    for (const std::string& e : r.errors) {
        PyObject* t = PyUnicode_DecodeUTF8(e.data(), static_cast<Py_ssize_t>(e.size()), "replace");
        if (t == nullptr || PyList_Append(errors, t) != 0) {
            Py_XDECREF(t);
            return fail();
        }
        Py_DECREF(t);
    }
    for (const FileVerification& f : r.files) {
        // "s#" takes a Py_ssize_t length because PY_SSIZE_T_CLEAN is defined. It decodes the file
        // name as strict UTF-8, so a name that is not valid UTF-8 fails the call. K and k pass the
        // lengths and CRCs unsigned.
        PyObject* d = Py_BuildValue("{s:s#,s:O,s:K,s:k,s:K,s:k}", "name", f.name.data(),
                                    static_cast<Py_ssize_t>(f.name.size()), "ok", f.ok ? Py_True : Py_False,
                                    "expected_len", static_cast<unsigned long long>(f.expected_len), "expected_crc",
                                    static_cast<unsigned long>(f.expected_crc), "actual_len",
                                    static_cast<unsigned long long>(f.actual_len), "actual_crc",
                                    static_cast<unsigned long>(f.actual_crc));
        if (d == nullptr || PyList_Append(files, d) != 0) {
            Py_XDECREF(d);
            return fail();
        }
        Py_DECREF(d);
    }
    // A new reference in both branches, so the "N" below can consume it uniformly.
    PyObject* version = Py_None;
    if (r.format_version) {
        version = PyLong_FromUnsignedLong(*r.format_version);
    } else {
        Py_INCREF(version);
    }
    if (version == nullptr) return fail();
    // Keys in this order; a mismatch is reported here, not raised.
    return Py_BuildValue("{s:O,s:O,s:N,s:N,s:N}", "ok", r.ok ? Py_True : Py_False, "verified",
                         r.verified ? Py_True : Py_False, "format_version", version, "errors", errors, "files", files);
}

// Needs at most 39 digits, a sign and a NUL, which fit in 48 bytes. Negating through the unsigned
// type also covers the most negative value. Example: -105 becomes u = 105, digits are written
// backwards as 5, 0, 1, then '-' gives "-105".
PyObject* int128_to_py(__int128 v) {
    // Decimal text is the simplest exact route for a value wider than any C API integer.
    char buf[48];
    char* p = buf + sizeof buf;
    *--p = '\0';
    const bool negative = v < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u != 0);
    if (negative) *--p = '-';
    return PyLong_FromString(p, nullptr, 10);
}

// (wal signature, snapshot signature); each None when its file does not exist.
PyObject* storage_signature_of(const std::string& dir) {
    Result<std::optional<FileSignature>> wal = Error::io(ErrorKind::Other, "not read");
    Result<std::optional<FileSignature>> snap = Error::io(ErrorKind::Other, "not read");
    {
        // Both stat calls run without the lock. The snapshot is read only when the wal read
        // succeeded, so the first error is the one raised.
        AllowThreads nogil;
        wal = file_signature(path_join(dir, "wal.bin"));
        if (wal.is_ok()) snap = file_signature(path_join(dir, kSnapshotFileName));
    }
    if (!wal.is_ok()) return raise_error(wal.error());
    if (!snap.is_ok()) return raise_error(snap.error());
    // wal.bin gets five fields with ctime; snapshot.bin gets four. A missing file gives a new
    // reference to None.
    const auto tuple_of = [](const std::optional<FileSignature>& sig, bool with_ctime) -> PyObject* {
        if (!sig) Py_RETURN_NONE;
        PyObject* out = PyTuple_New(with_ctime ? 5 : 4);
        if (out == nullptr) return nullptr;
        // Every item is built before any is checked. On the first null, the later items are
        // released one by one, and the earlier ones, already owned by the tuple, go with it.
        PyObject* items[5] = {PyLong_FromUnsignedLongLong(sig->dev), PyLong_FromUnsignedLongLong(sig->ino),
                              PyLong_FromUnsignedLongLong(sig->size), int128_to_py(sig->mtime_ns),
                              with_ctime ? int128_to_py(sig->ctime_ns) : nullptr};
        for (int i = 0; i < (with_ctime ? 5 : 4); ++i) {
            if (items[i] == nullptr) {
                for (int j = i + 1; j < 5; ++j) Py_XDECREF(items[j]);
                Py_DECREF(out);
                return nullptr;
            }
            PyTuple_SET_ITEM(out, i, items[i]);
        }
        return out;
    };
    PyObject* w = tuple_of(wal.value(), true);
    if (w == nullptr) return nullptr;
    PyObject* sn = tuple_of(snap.value(), false);
    if (sn == nullptr) {
        Py_DECREF(w);
        return nullptr;
    }
    // "(NN)" takes over both tuples.
    return Py_BuildValue("(NN)", w, sn);
}

PyObject* handle_storage_signature(PyObject* self, PyObject*) {
    return storage_signature_of(store_of(self).storage_path());
}

PyObject* handle_storage_generation(PyObject* self, PyObject*) {
    const std::string& dir = store_of(self).storage_path();
    Result<__int128> version = Error::io(ErrorKind::Other, "not read");
    {
        AllowThreads nogil;
        // The .version file is read without the lock. The signature is then read in its own call,
        // after the integer is converted.
        version = read_version_counter(dir);
    }
    if (!version.is_ok()) return raise_error(version.error());
    PyObject* v = int128_to_py(version.value());
    if (v == nullptr) return nullptr;
    PyObject* sig = storage_signature_of(dir);
    if (sig == nullptr) {
        Py_DECREF(v);
        return nullptr;
    }
    // Returns (version, (wal_sig, snapshot_sig)).
    return Py_BuildValue("(NN)", v, sig);
}

PyObject* handle_count(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    auto n = without_gil([&] { return store.count(); });
    if (!n.is_ok()) return raise_error(n.error());
    return PyLong_FromUnsignedLongLong(n.value());
}

PyObject* handle_get_content(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"id", "max_result_bytes", nullptr};
    PyObject *id_o, *budget_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:get_content", const_cast<char**>(kwlist), &id_o, &budget_o)) {
        return nullptr;
    }
    std::string id;
    std::optional<uint64_t> budget;
    if (!str_arg(id_o, "id", id) || !opt_u64_arg(budget_o, "max_result_bytes", budget)) return nullptr;
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.get_content(id, budget); });
    if (!r.is_ok()) return raise_error(r.error());
    // An absent id gives an empty optional, returned as None. A result over the budget is an error
    // raised through raise_error.
    if (!r.value()) Py_RETURN_NONE;
    const std::string& text = *r.value();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Parses and validates a filter argument; raises ValueError with the filter's message.
bool filter_arg(PyObject* obj, const char* name, JsonValue& out) {
    std::string text;
    // The filter text is copied and parsed with the lock held. A parse failure is raised with the
    // class its error selects.
    if (!str_arg(obj, name, text)) return false;
    auto parsed = parse_filter(text);
    if (!parsed.is_ok()) {
        raise_error(parsed.error());
        return false;
    }
    out = parsed.take_value();
    return true;
}

PyObject* handle_exists(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"filter_json", nullptr};
    PyObject* filter_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:exists", const_cast<char**>(kwlist), &filter_o)) return nullptr;
    JsonValue filter;
    if (!filter_arg(filter_o, "filter_json", filter)) return nullptr;
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.exists(filter); });
    if (!r.is_ok()) return raise_error(r.error());
    return PyBool_FromLong(r.value());
}

PyObject* handle_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"filter_json", nullptr};
    PyObject* filter_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:delete_by_filter", const_cast<char**>(kwlist), &filter_o)) {
        return nullptr;
    }
    JsonValue filter;
    if (!filter_arg(filter_o, "filter_json", filter)) return nullptr;
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.delete_by_filter(filter); });
    if (!r.is_ok()) return raise_error(r.error());
    return PyLong_FromUnsignedLongLong(r.value());
}

PyObject* new_str(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* handle_retrieve_items(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"filter_json", "max_result_bytes", nullptr};
    PyObject *filter_o, *budget_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:retrieve_items", const_cast<char**>(kwlist), &filter_o,
                                     &budget_o)) {
        return nullptr;
    }
    JsonValue filter;
    std::optional<uint64_t> budget;
    // The budget is checked before the filter is parsed, so a bad budget is reported without
    // parsing anything.
    if (!opt_u64_arg(budget_o, "max_result_bytes", budget) || !filter_arg(filter_o, "filter_json", filter)) {
        return nullptr;
    }
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.retrieve_items(filter, budget); });
    if (!r.is_ok()) return raise_error(r.error());
    const std::vector<RetrievedItem>& items = r.value();
    // The list is created with empty slots, and each tuple is stored before it is filled. On any
    // failure, releasing the list frees every tuple and str built so far.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        const RetrievedItem& it = items[i];
        PyObject* tuple = PyTuple_New(4);
        if (tuple == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tuple);
        // The tuple order is fixed: id, content, title, metadata.
        const std::string* fields[4] = {&it.id, &it.content, &it.title, &it.metadata};
        for (int f = 0; f < 4; ++f) {
            PyObject* s = new_str(*fields[f]);
            if (s == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyTuple_SET_ITEM(tuple, f, s);
        }
    }
    return list;
}

PyObject* handle_aggregate_unique(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"filter_json",    "group_by_field", "sort_by_field", "output_fields",
                                   "descending",     "max_result_bytes", nullptr};
    // descending defaults to True and must be an exact bool when given.
    PyObject *filter_o, *group_o, *sort_o, *fields_o, *desc_o = Py_True, *budget_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|OO:aggregate_unique", const_cast<char**>(kwlist), &filter_o,
                                     &group_o, &sort_o, &fields_o, &desc_o, &budget_o)) {
        return nullptr;
    }
    std::string group, sort;
    std::vector<std::string> fields;
    AggregateRequest req;
    if (!str_arg(group_o, "group_by_field", group) || !str_arg(sort_o, "sort_by_field", sort) ||
        !str_list_arg(fields_o, "output_fields", fields) || !bool_arg(desc_o, "descending", req.descending) ||
        !opt_u64_arg(budget_o, "max_result_bytes", req.max_result_bytes)) {
        return nullptr;
    }
    // The filter is parsed only after all plain arguments have converted.
    JsonValue filter;
    if (!filter_arg(filter_o, "filter_json", filter)) return nullptr;
    req.group_by_field = group;
    req.sort_by_field = sort;
    req.output_fields = fields;
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.aggregate_unique(filter, req); });
    if (!r.is_ok()) return raise_error(r.error());
    return new_str(r.value());
}

PyObject* handle_prewarm_delete_path(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    auto r = without_gil([&] { return store.prewarm_delete_path(); });
    if (!r.is_ok()) return raise_error(r.error());
    return PyBool_FromLong(r.value());
}

template <SearchKind Kind>
PyObject* handle_search(PyObject* self, PyObject* args, PyObject* kwds) {
    // The reference is taken under the lock, inside open_guarded's keep. search_method converts
    // the arguments and calls the lambda with the kind and the converted arguments.
    Store& store = store_of(self);
    return search_method(Kind, args, kwds, [&](SearchKind k, const SearchArgs& sa, const std::optional<std::string>& f) {
        return store.search(k, sa, f);
    });
}

PyObject* handle_begin_read(PyObject* self, PyObject*) {
    // Runs under the interpreter lock (it only pins a snapshot).
    auto r = catching([&] { return store_of(self).begin_read(); });
    if (!r.is_ok()) return raise_error(r.error());
    // The transaction's shared reference moves into the new QuelvarnReadTxn object.
    return new_read_txn(r.take_value());
}

PyObject* handle_metadata_memory_weight(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"metadata_json", nullptr};
    PyObject* text_o;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:metadata_memory_weight", const_cast<char**>(kwlist), &text_o)) {
        return nullptr;
    }
    std::string text;
    if (!str_arg(text_o, "metadata_json", text)) return nullptr;
    // Pure computation on the text: the store is not used, but a closed handle is still refused by
    // open_guarded.
    return PyLong_FromUnsignedLongLong(metadata_memory_weight(text));
}

PyObject* handle_debug_fold_stats(PyObject* self, PyObject*) {
    // Read with the lock held; the three counters are returned as a tuple in index order.
    const auto s = store_of(self).debug_fold_stats();
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(s[0]), static_cast<unsigned long long>(s[1]),
                         static_cast<unsigned long long>(s[2]));
}

PyObject* handle_debug_delta_stats(PyObject* self, PyObject*) {
    Store& store = store_of(self);
    std::array<uint64_t, 2> s{};
    {
        AllowThreads nogil;
        s = store.debug_delta_stats();  // reads two sizes; cannot throw
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(s[0]), static_cast<unsigned long long>(s[1]));
}

// Each docstring starts with "name($self, …)\n--\n\n", from which the interpreter derives
// __text_signature__ for inspect. Entries made with QV_HANDLE_* refuse a closed handle.
PyMethodDef handle_methods[] = {
    QV_NOARG_METHOD("close", handle_close,
                    "close($self)\n--\n\n"
                    "Sync the log and release the store's files, locks and memory. Idempotent; any later call "
                    "on this handle raises ValueError. A call still running on another thread finishes first."),
    QV_NOARG_METHOD("__enter__", handle_enter, "__enter__($self)\n--\n\n"),
    QV_KW_METHOD("__exit__", handle_exit, "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    QV_HANDLE_KW_METHOD("add", handle_add,
                 "add($self, id, content, title=None, metadata=None, skip_index=None)\n--\n\n"
                 "Add one document. metadata is a JSON object text (stored as \"{}\" when omitted); "
                 "skip_index names metadata keys that are stored but not indexed. Adding an id that is "
                 "already live changes nothing. The write is logged before it is acknowledged."),
    QV_HANDLE_KW_METHOD("add_batch", handle_add_batch,
                 "add_batch($self, ids, contents, titles=None, metadatas=None, skip_index=None)\n--\n\n"
                 "Add many documents with one log sync. ids and contents must have the same length; "
                 "missing titles/metadatas items count as None/\"{}\". Ids already live, or repeated in "
                 "the batch (the first wins), are skipped. A validation failure writes nothing."),
    QV_HANDLE_KW_METHOD("delete", handle_delete,
                 "delete($self, id)\n--\n\nDelete the live document with this id; an absent id is ignored."),
    QV_HANDLE_NOARG_METHOD("persist", handle_persist,
                    "persist($self)\n--\n\n"
                    "Checkpoint: write the index to snapshot.bin and empty the log, so that the next open "
                    "loads the snapshot instead of replaying every write. Crash-safe at every step; raises "
                    "OSError when it fails."),
    QV_HANDLE_NOARG_METHOD("vacuum", handle_vacuum,
                    "vacuum($self)\n--\n\n"
                    "Compact the store: drop the records of deleted documents, renumber the live ones densely "
                    "and checkpoint the result. Returns True when it actually compacted and False when it did "
                    "nothing, either because nothing was deleted or because it deferred while a read transaction "
                    "is open (vacuum renumbers ids, so it cannot run under a pinned snapshot). The compaction runs "
                    "while searches keep answering; only the commit (the file swap and the install of the "
                    "renumbered index) holds them back. A crash at any point leaves the old store or the "
                    "compacted one. OSError for a failure before the commit; RecoveryRequiredError (reopen the "
                    "store) for one after it."),
    QV_HANDLE_NOARG_METHOD("refresh_readonly", handle_refresh_readonly,
                    "refresh_readonly($self)\n--\n\n"
                    "Read-only handles: apply what a writer appended to the log since this handle opened or "
                    "last refreshed, reading only the new bytes. True when the handle is current afterwards; "
                    "False when a checkpoint or vacuum replaced the store's files meanwhile (open a new handle) "
                    "and always on a writable handle. A damaged record in the new tail raises OSError."),
    QV_HANDLE_KW_METHOD("verify_integrity", handle_verify_integrity,
                 "verify_integrity($self, flush=False)\n--\n\n"
                 "fsck-style integrity check that detects at-rest corruption (bit-rot, partial writes): "
                 "compares snapshot.bin and the data files with the lengths and CRC-32s integrity.bin recorded "
                 "at the last checkpoint. With flush=True it checkpoints first and checks every file. Returns "
                 "{'ok', 'verified', 'format_version', 'errors', 'files'}; verified is False when the store has "
                 "no manifest yet. A mismatch is reported, not raised."),
    QV_HANDLE_NOARG_METHOD("storage_signature", handle_storage_signature,
                    "storage_signature($self)\n--\n\n"
                    "(wal, snapshot) file signatures: (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns) of "
                    "wal.bin and (st_dev, st_ino, st_size, st_mtime_ns) of snapshot.bin, each None when the "
                    "file does not exist. A change means another handle wrote or checkpointed."),
    QV_HANDLE_NOARG_METHOD("storage_generation", handle_storage_generation,
                    "storage_generation($self)\n--\n\n"
                    "(version, storage_signature()): version is the integer in the store's .version file, "
                    "0 when it is missing or holds no integer."),
    QV_HANDLE_NOARG_METHOD("count", handle_count,
                    "count($self)\n--\n\nNumber of live documents, including every completed write of this handle."),
    QV_HANDLE_KW_METHOD("get_content", handle_get_content,
                 "get_content($self, id, max_result_bytes=None)\n--\n\n"
                 "Body of the live document with this id, or None. With max_result_bytes the text is "
                 "charged 4 bytes per UTF-8 byte and refused with ValueError when over budget."),
    QV_HANDLE_NOARG_METHOD("prewarm_delete_path", handle_prewarm_delete_path,
                    "prewarm_delete_path($self)\n--\n\n"
                    "Purge deleted documents from numeric metadata indexes that large-store deletes skipped; "
                    "returns True when there was anything to purge."),
    QV_HANDLE_KW_METHOD("exists", handle_exists,
                 "exists($self, filter_json)\n--\n\n"
                 "Whether any live document's metadata matches the JSON filter."),
    QV_HANDLE_KW_METHOD("delete_by_filter", handle_delete_by_filter,
                 "delete_by_filter($self, filter_json)\n--\n\n"
                 "Delete every live document whose metadata matches the JSON filter, with one log sync; "
                 "returns how many were deleted."),
    QV_HANDLE_KW_METHOD("retrieve_items", handle_retrieve_items,
                 "retrieve_items($self, filter_json, max_result_bytes=None)\n--\n\n"
                 "Every live document whose metadata matches the JSON filter, as (id, content, title, "
                 "metadata) tuples of str in insertion order. With max_result_bytes, a result that would "
                 "weigh more raises ValueError and nothing is returned."),
    QV_HANDLE_KW_METHOD("aggregate_unique", handle_aggregate_unique,
                 "aggregate_unique($self, filter_json, group_by_field, sort_by_field, output_fields, "
                 "descending=True, max_result_bytes=None)\n--\n\n"
                 "One representative per distinct value of group_by_field among the matching documents "
                 "(each array member is a value of its own): the one with the greatest sort_by_field value "
                 "(smallest when descending is False; \"id\" sorts by insertion order), the earliest among "
                 "equals. Returns a JSON array text of objects holding group_by_field and the output_fields "
                 "the representative's metadata has, ordered by the sort value."),
    QV_HANDLE_KW_METHOD("search", handle_search<SearchKind::Plain>, kSearchDoc),
    QV_HANDLE_KW_METHOD("search_bm25", handle_search<SearchKind::Bm25>, kSearchBm25Doc),
    QV_HANDLE_KW_METHOD("search_query", handle_search<SearchKind::Query>, kSearchQueryDoc),
    QV_HANDLE_NOARG_METHOD("begin_read", handle_begin_read,
                    "begin_read($self)\n--\n\n"
                    "Open a read transaction (QuelvarnReadTxn) pinned to the current state of the store."),
    QV_HANDLE_KW_METHOD("metadata_memory_weight", handle_metadata_memory_weight,
                 "metadata_memory_weight($self, metadata_json)\n--\n\n"
                 "The weight max_result_bytes charges for this metadata text in a result."),
    QV_HANDLE_NOARG_METHOD("_debug_fold_stats", handle_debug_fold_stats, "_debug_fold_stats($self)\n--\n\n"),
    QV_HANDLE_NOARG_METHOD("_debug_delta_stats", handle_debug_delta_stats, "_debug_delta_stats($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Uses the same signature header as the methods, so inspect.signature(Quelvarn) reports the
// constructor's arguments.
constexpr const char* kHandleDoc =
    "Quelvarn(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
    "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
    "auto_persist_wal=True)\n--\n\n"
    "A full-text search store in the directory storage_path (created when missing).\n\n"
    "Documents are added with add()/add_batch(), deleted with delete()/delete_by_filter(), and found\n"
    "with search() (ranked plain search), search_bm25() and search_query() (a boolean query language),\n"
    "all with an optional JSON metadata filter. Every write is in the log (wal.bin) before the call\n"
    "returns: with wal_sync_interval_ms=None (the default, 250 ms) a killed process loses nothing\n"
    "acknowledged and a power cut at most the last interval; with 0 every write is fsynced first.\n"
    "persist() checkpoints (fast reopen), vacuum() gives back the space of deleted documents,\n"
    "verify_integrity() checks the files against their recorded checksums.\n\n"
    "Several processes may share a store: writes are serialized by a file lock (waiting up to\n"
    "proc_lock_timeout_ms). open_readonly_wal=True opens a follower that never writes and catches up\n"
    "with refresh_readonly(). Use it as a context manager, or call close(), to release the files and\n"
    "locks deterministically.";

}  // namespace

PyTypeObject* create_handle_type() {
    // tp_new goes through guarded, so a bad_alloc during argument conversion becomes MemoryError
    // instead of unwinding into the interpreter.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&guarded<handle_new, PyTypeObject*, PyObject*, PyObject*>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
        {Py_tp_methods, handle_methods},
        {Py_tp_members, handle_members},
        {Py_tp_doc, const_cast<char*>(kHandleDoc)},
        {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
        {0, nullptr},
    };
    // Only Py_TPFLAGS_DEFAULT is set, so the type cannot be subclassed and is not tracked by the
    // cyclic collector. The basic size covers the C++ members of HandleObject.
    PyType_Spec type_def = {"quelvarn.Quelvarn", static_cast<int>(sizeof(HandleObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
}

}  // namespace quelvarn::py
