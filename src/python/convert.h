// Argument conversion shared by the handle's methods: Python str arguments reach the core as
// UTF-8 std::string; sequences of str are accepted in any sequence type, but a plain str in
// their place is refused (it would silently become one document per character).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding.h"

namespace quelvarn::py {

// A required str. Sets TypeError and returns false otherwise.
bool str_arg(PyObject* obj, const char* name, std::string& out);
// None (absent) or str.
bool opt_str_arg(PyObject* obj, const char* name, std::optional<std::string>& out);
// A sequence of str (not a str itself).
bool str_list_arg(PyObject* obj, const char* name, std::vector<std::string>& out);
// None, or a sequence of str.
bool opt_str_list_arg(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out);
// Texts read in place from Python str objects (no copy): each object read through it is held
// until it is destroyed, so the UTF-8 stays valid while the interpreter lock is released and
// other threads change the sequences the objects came from. Destroy it with the lock held.
class HeldTexts {
public:
    HeldTexts() = default;
    HeldTexts(const HeldTexts&) = delete;
    HeldTexts& operator=(const HeldTexts&) = delete;
    ~HeldTexts();
    // The UTF-8 of str `s` (false with the exception set for a lone surrogate).
    bool view_of(PyObject* s, std::string_view& out);

private:
    std::vector<PyObject*> held_;
};

// The same conversions as above, read in place.
bool str_arg(PyObject* obj, const char* name, HeldTexts& held, std::string_view& out);
bool opt_str_arg(PyObject* obj, const char* name, HeldTexts& held, std::optional<std::string_view>& out);
bool str_list_arg(PyObject* obj, const char* name, HeldTexts& held, std::vector<std::string_view>& out);
bool opt_str_list_arg(PyObject* obj, const char* name, HeldTexts& held,
                      std::optional<std::vector<std::string_view>>& out);
// None, or a sequence whose items are str or None.
bool opt_str_or_none_list_arg(PyObject* obj, const char* name, HeldTexts& held,
                              std::optional<std::vector<std::optional<std::string_view>>>& out);

// None (absent) or a non-negative int that fits 64 bits (OverflowError otherwise).
bool opt_u64_arg(PyObject* obj, const char* name, std::optional<uint64_t>& out);

// A non-negative int that fits 64 bits (None is refused).
bool u64_arg(PyObject* obj, const char* name, uint64_t& out);
// True or False only: a truthy object in a flag's place is more likely a misplaced argument.
bool bool_arg(PyObject* obj, const char* name, bool& out);
// A float, or an int read as one.
bool f64_arg(PyObject* obj, const char* name, double& out);

}  // namespace quelvarn::py
