// The one error type of the core library, and the Result/Status wrappers every
// fallible core operation returns.
//
// An Error is either an I/O-class failure (a kind, a message and, when it came from the
// operating system, the errno) or a "ready" Python exception: the exception class the
// caller must see plus its message. The core never includes Python.h, so the Python class
// is named by an enum here and turned into a real exception in exactly one place of the
// binding layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelvarn {

// I/O-class failure kinds the system distinguishes; each maps to one Python OSError
// subclass (or plain OSError) at the boundary.
enum class ErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    TimedOut,
    Interrupted,
    BrokenPipe,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotADirectory,
    IsADirectory,
    InvalidData,
    InvalidInput,
    WriteZero,
    UnexpectedEof,
    Other,
};

// Python exception classes that core code may ask for directly.
enum class PyExc : uint8_t {
    ValueError,
    TypeError,
    OverflowError,
    RuntimeError,
    OSError,
    FileNotFoundError,
    PermissionError,
    FileExistsError,
    BlockingIOError,
    TimeoutError,
    InterruptedError,
    BrokenPipeError,
    ConnectionRefusedError,
    ConnectionResetError,
    ConnectionAbortedError,
    NotADirectoryError,
    IsADirectoryError,
    TransientStateError,
    RecoveryRequiredError,
    MemoryError,
};

class Error {
public:
    // An I/O-class error with a message of our own.
    static Error io(ErrorKind kind, std::string message);
    // An operating-system error: kind derived from errno, message is the system's
    // description followed by " (os error N)".
    static Error os(int err);
    // An operating-system error whose text is prefixed with context, e.g. "open docs.bin: ...".
    static Error os_with_context(int err, const std::string& context);
    // A ready Python exception.
    static Error python(PyExc exc, std::string message);

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    int os_errno() const { return errno_; }
    bool is_python() const { return py_.has_value(); }
    PyExc python_class() const { return *py_; }

    // The Python class the boundary raises for this error: the ready exception when there
    // is one, else the OSError subclass of the kind.
    PyExc boundary_class() const;

private:
    ErrorKind kind_ = ErrorKind::Other;
    std::string message_;
    int errno_ = 0;
    std::optional<PyExc> py_;
};

ErrorKind kind_from_errno(int err);
PyExc exception_for_kind(ErrorKind kind);
// The system's description of errno followed by " (os error N)".
std::string os_error_text(int err);

// Success or an Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error::...`
    static Status ok() { return {}; }
    bool is_ok() const { return !err_.has_value(); }
    explicit operator bool() const { return is_ok(); }
    const Error& error() const { return *err_; }
    Error take_error() { return std::move(*err_); }

private:
    std::optional<Error> err_;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}        // NOLINT
    Result(Error e) : v_(std::move(e)) {}    // NOLINT
    Result(Status s) : v_(s.take_error()) {} // only from a failed Status
    bool is_ok() const { return v_.index() == 0; }
    explicit operator bool() const { return is_ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T take_value() { return std::move(std::get<0>(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    Error take_error() { return std::move(std::get<1>(v_)); }
    Status status() const { return is_ok() ? Status() : Status(error()); }

private:
    std::variant<T, Error> v_;
};

}  // namespace quelvarn

// Propagate a failed Status/Result from the enclosing function.
#define QV_TRY(expr)                                        \
    do {                                                    \
        auto qv_try_status_ = (expr);                       \
        if (!qv_try_status_.is_ok()) return qv_try_status_.take_error(); \
    } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
// Declare `lhs` from a Result's value, or propagate its error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_res_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
    auto tmp = (expr);                           \
    if (!tmp.is_ok()) return tmp.take_error();   \
    lhs = tmp.take_value()
