// The module's JSON scan functions, for the module's method table.
#pragma once

#include "python/binding.h"

namespace quelvarn::py {

PyObject* scan_json_text(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* scan_json_chunk(PyObject* module, PyObject* args, PyObject* kwds);
PyObject* scan_json_texts(PyObject* module, PyObject* args, PyObject* kwds);

extern const char kScanJsonTextDoc[];
extern const char kScanJsonChunkDoc[];
extern const char kScanJsonTextsDoc[];

}  // namespace quelvarn::py
