// Exception types of the module and the conversion of core errors into Python exceptions.
// Every method reports failure through raise_error, so the mapping rules live only here.
#include "python/binding.h"

namespace quelvarn::py {

// Null until ensure_exception_types creates them. python_class hands these globals out directly
// for the two module-specific kinds.
PyObject* RecoveryRequiredError = nullptr;
PyObject* TransientStateError = nullptr;

namespace {

constexpr const char* kRecoveryRequiredDoc =
    "The native handle can no longer be used and the collection must be reopened: a vacuum "
    "failed after its commit point, so recovery will publish the compacted snapshot and "
    "discard anything this handle accepted since.";
constexpr const char* kTransientStateDoc =
    "The store was mid-transition (a vacuum was committing) and no coherent view could be "
    "opened. Retry.";

// Maps the core's boundary enum to the interpreter's exception class. Every enumerator has a case;
// the return after the switch catches values outside them.
PyObject* python_class(PyExc exc) {
    switch (exc) {
        case PyExc::ValueError: return PyExc_ValueError;
        case PyExc::TypeError: return PyExc_TypeError;
        case PyExc::OverflowError: return PyExc_OverflowError;
        case PyExc::RuntimeError: return PyExc_RuntimeError;
        case PyExc::OSError: return PyExc_OSError;
        case PyExc::FileNotFoundError: return PyExc_FileNotFoundError;
        case PyExc::PermissionError: return PyExc_PermissionError;
        case PyExc::FileExistsError: return PyExc_FileExistsError;
        case PyExc::BlockingIOError: return PyExc_BlockingIOError;
        case PyExc::TimeoutError: return PyExc_TimeoutError;
        case PyExc::InterruptedError: return PyExc_InterruptedError;
        case PyExc::BrokenPipeError: return PyExc_BrokenPipeError;
        case PyExc::ConnectionRefusedError: return PyExc_ConnectionRefusedError;
        case PyExc::ConnectionResetError: return PyExc_ConnectionResetError;
        case PyExc::ConnectionAbortedError: return PyExc_ConnectionAbortedError;
        case PyExc::NotADirectoryError: return PyExc_NotADirectoryError;
        case PyExc::IsADirectoryError: return PyExc_IsADirectoryError;
        case PyExc::TransientStateError: return TransientStateError;
        case PyExc::RecoveryRequiredError: return RecoveryRequiredError;
        case PyExc::MemoryError: return PyExc_MemoryError;
    }
    return PyExc_OSError;
}

}  // namespace

// Only missing types are created, so a repeated import reuses them. A retry after a partial
// failure builds only the second one. RecoveryRequiredError derives from RuntimeError and
// TransientStateError from OSError, so a plain `except OSError` also catches the transient case.
bool ensure_exception_types() {
    if (RecoveryRequiredError == nullptr) {
        RecoveryRequiredError = PyErr_NewExceptionWithDoc("quelvarn.RecoveryRequiredError", kRecoveryRequiredDoc,
                                                          PyExc_RuntimeError, nullptr);
        if (RecoveryRequiredError == nullptr) return false;
    }
    if (TransientStateError == nullptr) {
        TransientStateError = PyErr_NewExceptionWithDoc("quelvarn.TransientStateError", kTransientStateDoc,
                                                        PyExc_OSError, nullptr);
        if (TransientStateError == nullptr) return false;
    }
    return true;
}

// Rethrows the exception in flight to classify it. bad_alloc must be caught before std::exception,
// from which it derives, or it would surface as RuntimeError.
Error error_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Error::python(PyExc::MemoryError, "out of memory");
    } catch (const std::exception& e) {
        return Error::python(PyExc::RuntimeError, std::string("internal error: ") + e.what());
    } catch (...) {
        return Error::python(PyExc::RuntimeError, "internal error");
    }
}

PyObject* raise_current_exception() noexcept { return raise_error(error_of_current_exception()); }

PyObject* raise_error(const Error& err) {
    // The core error chooses the class, for example TransientStateError or a FileNotFoundError for
    // a missing path.
    PyObject* cls = python_class(err.boundary_class());
    // The message is passed as the single argument so str(exc) is exactly the core's text.
    PyObject* msg = PyUnicode_DecodeUTF8(err.message().data(), static_cast<Py_ssize_t>(err.message().size()),
                                         "replace");
    if (msg == nullptr) return nullptr;
    // Passing a str as the value makes the class be called with it as the only argument.
    PyErr_SetObject(cls, msg);
    Py_DECREF(msg);
    return nullptr;
}

int raise_error_int(const Error& err) {
    raise_error(err);
    return -1;
}

}  // namespace quelvarn::py
