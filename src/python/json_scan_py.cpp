// Module functions scan_json_text, scan_json_chunk and scan_json_texts: argument checks and
// result tuples around the core's structural scan (core/json/json_scan.h).
//
// A str is scanned in the interpreter's own storage (1, 2 or 4 bytes per character) instead of
// being encoded to UTF-8 first: that saves a copy of large payloads, and a str holding a lone
// surrogate, which has no UTF-8 form, still gets its counts instead of a UnicodeEncodeError.
#include "python/json_scan_py.h"

#include <cstdint>

#include "core/json/json_scan.h"

namespace quelvarn::py {

namespace {

using json::ScanCounts;

// Below this many bytes the scan is shorter than giving the interpreter lock away and back.
constexpr size_t kReleaseLockBytes = 16384;

uint8_t scan_raw(const void* data, size_t units, int unit_size, uint8_t state, ScanCounts& c) {
    switch (unit_size) {
        case 1: return json::scan_structure(static_cast<const uint8_t*>(data), units, state, c);
        case 2: return json::scan_structure(static_cast<const uint16_t*>(data), units, state, c);
        default: return json::scan_structure(static_cast<const uint32_t*>(data), units, state, c);
    }
}

// The caller keeps the object referenced and it is immutable, so its buffer stays valid
// while the lock is released.
uint8_t scan_maybe_unlocked(const void* data, size_t units, int unit_size, uint8_t state, ScanCounts& c) {
    if (units * static_cast<size_t>(unit_size) < kReleaseLockBytes) return scan_raw(data, units, unit_size, state, c);
    AllowThreads nogil;
    return scan_raw(data, units, unit_size, state, c);
}

void scan_str(PyObject* s, ScanCounts& c) {
    scan_maybe_unlocked(PyUnicode_DATA(s), static_cast<size_t>(PyUnicode_GET_LENGTH(s)),
                        static_cast<int>(PyUnicode_KIND(s)), 0, c);
}

bool ready_str(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

PyObject* counts_tuple(const ScanCounts& c) {
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(c.commas), static_cast<unsigned long long>(c.openers),
                         static_cast<unsigned long long>(c.colons));
}

}  // namespace

PyObject* scan_json_text(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"text", nullptr};
    PyObject* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:scan_json_text", const_cast<char**>(kwlist), &text)) {
        return nullptr;
    }
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "argument 'text' must be str, not %.200s", Py_TYPE(text)->tp_name);
        return nullptr;
    }
    if (!ready_str(text)) return nullptr;
    ScanCounts c;
    scan_str(text, c);
    return counts_tuple(c);
}

PyObject* scan_json_chunk(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"data", "state", nullptr};
    PyObject* data = nullptr;
    PyObject* state_o = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:scan_json_chunk", const_cast<char**>(kwlist), &data,
                                     &state_o)) {
        return nullptr;
    }
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "argument 'data' must be bytes, not %.200s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    uint8_t state = 0;
    if (state_o != nullptr) {
        if (!PyLong_Check(state_o)) {
            PyErr_Format(PyExc_TypeError, "argument 'state' must be int, not %.200s", Py_TYPE(state_o)->tp_name);
            return nullptr;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(state_o, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow != 0 || v < 0 || v > json::kScanMaxState) {
            PyErr_SetString(PyExc_ValueError, "JSON scanner state must be in 0..=3");
            return nullptr;
        }
        state = static_cast<uint8_t>(v);
    }
    ScanCounts c;
    const uint8_t end =
        scan_maybe_unlocked(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)), 1, state, c);
    return Py_BuildValue("(KKKi)", static_cast<unsigned long long>(c.commas),
                         static_cast<unsigned long long>(c.openers), static_cast<unsigned long long>(c.colons),
                         static_cast<int>(end));
}

PyObject* scan_json_texts(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"texts", nullptr};
    PyObject* texts = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:scan_json_texts", const_cast<char**>(kwlist), &texts)) {
        return nullptr;
    }
    // A str is iterable too, but scanning it character by character is never what was meant.
    if (PyUnicode_Check(texts)) {
        PyErr_SetString(PyExc_TypeError, "scan_json_texts expects an iterable of strings, not a string");
        return nullptr;
    }
    PyObject* it = PyObject_GetIter(texts);
    if (it == nullptr) return nullptr;
    ScanCounts c;
    while (PyObject* item = PyIter_Next(it)) {
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "scan_json_texts expects an iterable of strings, got an item of type %.200s",
                         Py_TYPE(item)->tp_name);
            Py_DECREF(item);
            Py_DECREF(it);
            return nullptr;
        }
        if (!ready_str(item)) {
            Py_DECREF(item);
            Py_DECREF(it);
            return nullptr;
        }
        scan_str(item, c);
        Py_DECREF(item);
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return nullptr;
    return counts_tuple(c);
}

const char kScanJsonTextDoc[] =
    "scan_json_text(text)\n--\n\n"
    "Count the commas, openers ('[' and '{') and colons outside string literals of a JSON text, "
    "without parsing it. Returns (commas, openers, colons).";
const char kScanJsonChunkDoc[] =
    "scan_json_chunk(data, state=0)\n--\n\n"
    "Scan one bytes chunk of a JSON stream starting in `state` (0..=3: pass the end state of the "
    "previous chunk). Returns (commas, openers, colons, end_state).";
const char kScanJsonTextsDoc[] =
    "scan_json_texts(texts)\n--\n\n"
    "Scan every str of an iterable as a separate JSON text and return the summed "
    "(commas, openers, colons).";

}  // namespace quelvarn::py
