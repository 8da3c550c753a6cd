// Structural census of JSON text without parsing it: commas, openers ('[' and '{') and colons
// that occur outside string literals. The scan is resumable, so a caller can feed a stream in
// chunks and carry the small scanner state from one chunk to the next.
//
// Only the seven ASCII bytes , : [ { " \ matter, and in UTF-8 no byte of a multi-byte
// character is ASCII, so scanning bytes gives the same counts as scanning characters. The same
// holds for the wider code units of an interpreter's string storage, which is why the scan is
// also offered over 16- and 32-bit units: a caller holding such text need not re-encode it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvarn::json {

// Scanner state bits. kScanEscape is meaningful only together with kScanInString.
inline constexpr uint8_t kScanInString = 1;
inline constexpr uint8_t kScanEscape = 2;
inline constexpr uint8_t kScanMaxState = 3;

struct ScanCounts {
    uint64_t commas = 0;
    uint64_t openers = 0;
    uint64_t colons = 0;

    ScanCounts& operator+=(const ScanCounts& o) {
        commas += o.commas;
        openers += o.openers;
        colons += o.colons;
        return *this;
    }
    bool operator==(const ScanCounts&) const = default;
};

// Scans `n` units starting in `state` (0..=3; a state without kScanInString is taken as 0),
// adds what it finds to `counts`, and returns the end state: 0 outside a string, 1 inside one,
// 3 inside one right after an escaping backslash.
uint8_t scan_structure(const uint8_t* data, size_t n, uint8_t state, ScanCounts& counts);
uint8_t scan_structure(const uint16_t* data, size_t n, uint8_t state, ScanCounts& counts);
uint8_t scan_structure(const uint32_t* data, size_t n, uint8_t state, ScanCounts& counts);

}  // namespace quelvarn::json
