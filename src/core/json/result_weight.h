// Weights charged against a result-memory budget (max_result_bytes). A weight estimates what a
// result will cost once it is a Python object or JSON text, not its serialized size: strings
// cost 4 bytes per UTF-8 byte and JSON structure costs per member and per container, so a
// metadata text of many tiny members weighs far more than its length. All arithmetic
// saturates at UINT64_MAX, so a huge input can only ever weigh too much, never wrap to little.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json/json_value.h"
#include "core/util/saturating.h"

namespace quelvarn {

// A string of `n_bytes` UTF-8 bytes: 4 x n_bytes.
uint64_t string_weight(uint64_t n_bytes);

// Weight of a JSON text, from one pass over its bytes without parsing it: the larger of
// 4 x its length and 288 per comma + 128 per '[' or '{' + 256 per colon, counting only
// outside string literals (a backslash inside a string escapes the byte after it; a string
// that is never closed hides everything after its opening quote). "" weighs 0, "{}" 128.
// The text need not be valid JSON.
uint64_t metadata_memory_weight(std::string_view text);

// metadata_memory_weight(to_json(v)), computed without building the text.
uint64_t serialized_json_weight(const JsonValue& v);

}  // namespace quelvarn
