// Argument conversion helpers of the binding layer.
#include "python/convert.h"

namespace quelvarn::py {

namespace {

// Copies the str's UTF-8 into `out`. The length comes from the interpreter rather than from a
// terminating NUL, so a str holding '\0' copies whole, embedded NUL included. A lone surrogate
// cannot be encoded: the call fails with the exception set and `out` is left untouched.
bool utf8_of(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

// Always returns false, so a converter can end with `return type_error(...)`. The type name is cut
// at 200 characters in the message.
bool type_error(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected, Py_TYPE(got)->tp_name);
    return false;
}

// Iterates a sequence (not a str/bytes-like text) calling `item` on each element.
template <class F>
bool for_each_item(PyObject* seq, const char* name, const char* expected, F&& item) {
    // str, bytes and bytearray pass PySequence_Check, so they are refused by name first. Iterating
    // them would give one element per character or byte.
    if (PyUnicode_Check(seq) || PyBytes_Check(seq) || PyByteArray_Check(seq) || !PySequence_Check(seq)) {
        return type_error(name, expected, seq);
    }
    // For a list or tuple this returns the object itself with a new reference; anything else is
    // materialised into a list once. Every item is then read from one stable array.
    PyObject* fast = PySequence_Fast(seq, "");
    if (fast == nullptr) {
        // Whatever PySequence_Fast raised is replaced by the uniform "must be …, not …" TypeError.
        PyErr_Clear();
        return type_error(name, expected, seq);
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The first failing item stops the walk. Its exception stays set, and the temporary
        // sequence is released on this path and on the success path alike.
        if (!item(items[i])) {
            Py_DECREF(fast);
            return false;
        }
    }
    Py_DECREF(fast);
    return true;
}

}  // namespace

namespace {

// Each conversion once, for texts copied into std::string (`read` = utf8_of) and for texts
// read in place (`read` = HeldTexts::view_of).
template <class Text, class Read>
bool str_arg_as(PyObject* obj, const char* name, Text& out, Read&& read) {
    // Shared by the copying and the in-place variants: only the `read` step differs.
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    return read(obj, out);
}

template <class Text, class Read>
bool opt_str_arg_as(PyObject* obj, const char* name, std::optional<Text>& out, Read&& read) {
    // Cleared first, so both None and a failed conversion leave `out` empty.
    out.reset();
    // nullptr is an optional keyword that was not passed at all; it is treated like None.
    if (obj == nullptr || obj == Py_None) return true;
    if (!PyUnicode_Check(obj)) return type_error(name, "str or None", obj);
    // Converted into a local and moved in only on success, so `out` never holds a half-read value.
    Text s;
    if (!read(obj, s)) return false;
    out = std::move(s);
    return true;
}

template <class Text, class Read>
bool str_list_arg_as(PyObject* obj, const char* name, std::vector<Text>& out, Read&& read) {
    // Cleared so that `out` holds only this call's items.
    out.clear();
    return for_each_item(obj, name, "a sequence of str", [&](PyObject* it) {
        if (!PyUnicode_Check(it)) {
            PyErr_Format(PyExc_TypeError, "argument '%s' must contain only str, not %.200s", name,
                         Py_TYPE(it)->tp_name);
            return false;
        }
        // The element is created first and filled in place. On a failed read an empty trailing
        // element remains, so callers must not use `out` after false.
        out.emplace_back();
        return read(it, out.back());
    });
}

template <class Text, class Read>
bool opt_str_list_arg_as(PyObject* obj, const char* name, std::optional<std::vector<Text>>& out, Read&& read) {
    out.reset();
    if (obj == nullptr || obj == Py_None) return true;
    std::vector<Text> v;
    if (!str_list_arg_as(obj, name, v, read)) return false;
    out = std::move(v);
    return true;
}

template <class Text, class Read>
bool opt_str_or_none_list_arg_as(PyObject* obj, const char* name, std::optional<std::vector<std::optional<Text>>>& out,
                                 Read&& read) {
    // None items become empty optionals instead of being dropped, so item j still lines up with
    // the j-th id of a batch.
    out.reset();
    if (obj == nullptr || obj == Py_None) return true;
    std::vector<std::optional<Text>> v;
    const bool ok = for_each_item(obj, name, "a sequence of str or None", [&](PyObject* it) {
        if (it == Py_None) {
            v.emplace_back();
            return true;
        }
        if (!PyUnicode_Check(it)) {
            PyErr_Format(PyExc_TypeError, "argument '%s' must contain only str or None, not %.200s", name,
                         Py_TYPE(it)->tp_name);
            return false;
        }
        Text s;
        if (!read(it, s)) return false;
        v.emplace_back(std::move(s));
        return true;
    });
    if (!ok) return false;
    out = std::move(v);
    return true;
}

// Adapts HeldTexts::view_of to the (object, out) shape the templates call. The lambda keeps a
// reference to `held`, which must outlive it.
auto in_place(HeldTexts& held) {
    return [&held](PyObject* s, std::string_view& out) { return held.view_of(s, out); };
}

}  // namespace

// Drops the references view_of took. As the header requires, this must run with the interpreter
// lock held.
HeldTexts::~HeldTexts() {
    for (PyObject* o : held_) Py_DECREF(o);
}

bool HeldTexts::view_of(PyObject* s, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) return false;
    // Recorded before the incref: if push_back throws, no reference has been taken that nothing
    // would release.
    held_.push_back(s);
    Py_INCREF(s);
    // The pointer is the str's own cached UTF-8. The reference held above keeps it valid even if
    // the caller's list is mutated or the str is otherwise dropped meanwhile.
    out = std::string_view(p, static_cast<size_t>(n));
    return true;
}

bool str_arg(PyObject* obj, const char* name, std::string& out) { return str_arg_as(obj, name, out, utf8_of); }

bool opt_str_arg(PyObject* obj, const char* name, std::optional<std::string>& out) {
    return opt_str_arg_as(obj, name, out, utf8_of);
}

bool str_list_arg(PyObject* obj, const char* name, std::vector<std::string>& out) {
    return str_list_arg_as(obj, name, out, utf8_of);
}

bool opt_str_list_arg(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out) {
    return opt_str_list_arg_as(obj, name, out, utf8_of);
}

bool str_arg(PyObject* obj, const char* name, HeldTexts& held, std::string_view& out) {
    return str_arg_as(obj, name, out, in_place(held));
}

bool opt_str_arg(PyObject* obj, const char* name, HeldTexts& held, std::optional<std::string_view>& out) {
    return opt_str_arg_as(obj, name, out, in_place(held));
}

bool str_list_arg(PyObject* obj, const char* name, HeldTexts& held, std::vector<std::string_view>& out) {
    return str_list_arg_as(obj, name, out, in_place(held));
}

bool opt_str_list_arg(PyObject* obj, const char* name, HeldTexts& held,
                      std::optional<std::vector<std::string_view>>& out) {
    return opt_str_list_arg_as(obj, name, out, in_place(held));
}

bool opt_str_or_none_list_arg(PyObject* obj, const char* name, HeldTexts& held,
                              std::optional<std::vector<std::optional<std::string_view>>>& out) {
    return opt_str_or_none_list_arg_as(obj, name, out, in_place(held));
}

bool opt_u64_arg(PyObject* obj, const char* name, std::optional<uint64_t>& out) {
    out.reset();
    if (obj == nullptr || obj == Py_None) return true;
    // PyLong_Check also admits bool, so True reads as 1.
    if (!PyLong_Check(obj)) return type_error(name, "int or None", obj);
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // -1 is also the valid value 2^64−1. Only a set exception, such as OverflowError for a
    // negative or too-wide int, marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool u64_arg(PyObject* obj, const char* name, uint64_t& out) {
    // A missing argument is reported as NoneType in the message.
    if (obj == nullptr || !PyLong_Check(obj)) return type_error(name, "int", obj == nullptr ? Py_None : obj);
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool bool_arg(PyObject* obj, const char* name, bool& out) {
    // Only the two bool singletons pass; 1 or a non-empty list is refused.
    if (obj == nullptr || !PyBool_Check(obj)) return type_error(name, "bool", obj == nullptr ? Py_None : obj);
    out = obj == Py_True;
    return true;
}

bool f64_arg(PyObject* obj, const char* name, double& out) {
    if (obj == nullptr || (!PyFloat_Check(obj) && !PyLong_Check(obj))) {
        return type_error(name, "float", obj == nullptr ? Py_None : obj);
    }
    // An int is converted here; one too large for a double raises OverflowError. Only -1.0
    // together with a set exception signals that failure.
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace quelvarn::py
