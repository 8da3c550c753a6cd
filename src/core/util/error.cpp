// Construction of core errors and the fixed kind -> Python class table.
#include "core/util/error.h"

#include <cerrno>
#include <cstring>

namespace quelvarn {

// An error of our own: errno stays 0 and there is no ready Python class, so boundary_class maps
// the kind.
Error Error::io(ErrorKind kind, std::string message) {
    Error e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

// The kind comes from errno and the text from os_error_text, so ENOENT becomes NotFound, later
// raised as FileNotFoundError.
Error Error::os(int err) {
    Error e;
    e.kind_ = kind_from_errno(err);
    e.message_ = os_error_text(err);
    e.errno_ = err;
    return e;
}

Error Error::os_with_context(int err, const std::string& context) {
    Error e = os(err);
    // Context goes in front of the system text, e.g. "open docs.bin: No such file or directory (os
    // error 2)"; kind and errno are kept.
    e.message_ = context + ": " + e.message_;
    return e;
}

Error Error::python(PyExc exc, std::string message) {
    Error e;
    // Kind Other only fills the field; boundary_class returns the ready class first.
    e.kind_ = ErrorKind::Other;
    e.message_ = std::move(message);
    e.py_ = exc;
    return e;
}

PyExc Error::boundary_class() const {
    // A ready Python exception wins over the kind.
    if (py_) return *py_;
    return exception_for_kind(kind_);
}

// Any errno not listed, such as ENOSPC, falls to Other and so to plain OSError.
ErrorKind kind_from_errno(int err) {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EAGAIN: return ErrorKind::WouldBlock;  // EWOULDBLOCK is the same value on Linux
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case EPIPE: return ErrorKind::BrokenPipe;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case EISDIR: return ErrorKind::IsADirectory;
        case EINVAL: return ErrorKind::InvalidInput;
        default: return ErrorKind::Other;
    }
}

PyExc exception_for_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return PyExc::FileNotFoundError;
        case ErrorKind::PermissionDenied: return PyExc::PermissionError;
        case ErrorKind::AlreadyExists: return PyExc::FileExistsError;
        case ErrorKind::WouldBlock: return PyExc::BlockingIOError;
        case ErrorKind::TimedOut: return PyExc::TimeoutError;
        case ErrorKind::Interrupted: return PyExc::InterruptedError;
        case ErrorKind::BrokenPipe: return PyExc::BrokenPipeError;
        case ErrorKind::ConnectionRefused: return PyExc::ConnectionRefusedError;
        case ErrorKind::ConnectionReset: return PyExc::ConnectionResetError;
        case ErrorKind::ConnectionAborted: return PyExc::ConnectionAbortedError;
        case ErrorKind::NotADirectory: return PyExc::NotADirectoryError;
        case ErrorKind::IsADirectory: return PyExc::IsADirectoryError;
        // InvalidData, InvalidInput, WriteZero, UnexpectedEof and Other have no subclass of their
        // own and raise plain OSError.
        default: return PyExc::OSError;
    }
}

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    // Copied at once, since `text` may point into buf, which ends with this call.
    std::string out(text);
    out.append(" (os error ").append(std::to_string(err)).append(")");
    return out;
}

}  // namespace quelvarn
