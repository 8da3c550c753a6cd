// Shared pieces of the binding layer: the module's exception types, the single point where
// core errors become Python exceptions, and a scoped release of the interpreter lock.
//
// This is the only directory that includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/util/error.h"

namespace quelvarn {
class ReadTxn;
}

namespace quelvarn::py {

// Created once per interpreter at first import; owned by the module afterwards.
extern PyObject* RecoveryRequiredError;
extern PyObject* TransientStateError;

// Creates the two exception types if they do not exist yet. Returns false with a Python
// error set on failure.
bool ensure_exception_types();

// Raises `err` as the Python exception the boundary rules give it; returns nullptr so that
// callers can `return raise_error(e);`.
PyObject* raise_error(const Error& err);
// Same, returning -1 for slots that signal failure with an int.
int raise_error_int(const Error& err);

// Releases the interpreter lock for the lifetime of the object.
class AllowThreads {
public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// The error the C++ exception being handled becomes (out of memory: MemoryError; anything
// else: RuntimeError). Call only inside a catch block.
Error error_of_current_exception() noexcept;

// Runs `fn` (a core call returning Status or Result). A C++ exception must never unwind into
// the interpreter: it becomes the call's error.
template <class F>
auto catching(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (...) {
        return error_of_current_exception();
    }
}

// `catching`, with the interpreter lock released.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
    AllowThreads nogil;
    return catching(std::forward<F>(fn));
}

// Raises the error of the C++ exception being handled; returns nullptr. Call only inside a
// catch block.
PyObject* raise_current_exception() noexcept;

// A method's whole body with no C++ exception escaping into the interpreter: argument
// conversion allocates before any core call, outside `catching`, and could otherwise throw
// (out of memory) through the interpreter's frames.
template <auto Fn, class... Args>
PyObject* guarded(Args... args) noexcept {
    try {
        return Fn(args...);
    } catch (...) {
        return raise_current_exception();
    }
}

// Method-table entries for functions taking (args, kwargs) and for those taking no argument.
#define QV_KW_METHOD(name, fn, doc)                                                                          \
    {name,                                                                                                   \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded<fn, PyObject*, PyObject*, PyObject*>)), \
     METH_VARARGS | METH_KEYWORDS, doc}
#define QV_NOARG_METHOD(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(&guarded<fn, PyObject*, PyObject*>), METH_NOARGS, doc}

// Type registration, implemented beside each class.
PyTypeObject* create_handle_type();
PyTypeObject* create_read_txn_type();

// Wraps a core read transaction in a new QuelvarnReadTxn object.
PyObject* new_read_txn(std::shared_ptr<ReadTxn> txn);

}  // namespace quelvarn::py
