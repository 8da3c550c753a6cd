// The structural scanner: the same bytes scanned as 8-, 16- and 32-bit units give the same
// counts and end state, and so does any split of them into chunks carrying the state across.
// The first input byte picks the initial state and the split points.
#include "fuzz_common.h"

#include <vector>

#include "core/json/json_scan.h"

using namespace quelvarn::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const uint8_t start = control & kScanMaxState;
    ++data;
    --size;

    ScanCounts whole;
    const uint8_t end = scan_structure(data, size, start, whole);
    QV_FUZZ_CHECK(end == 0 || end == kScanInString || end == (kScanInString | kScanEscape), "impossible end state");

    // Wider units holding the same values: only ASCII matters to the scan, so a byte widened
    // to a unit reads the same; a unit above 0xFF must count as nothing at all.
    std::vector<uint16_t> w16(data, data + size);
    std::vector<uint32_t> w32(data, data + size);
    ScanCounts c16, c32;
    QV_FUZZ_CHECK(scan_structure(w16.data(), w16.size(), start, c16) == end && c16 == whole,
                  "16-bit scan differs from the byte scan");
    QV_FUZZ_CHECK(scan_structure(w32.data(), w32.size(), start, c32) == end && c32 == whole,
                  "32-bit scan differs from the byte scan");
    for (size_t i = 0; i < size; ++i) {
        w16[i] = static_cast<uint16_t>(w16[i] | ((data[i] & 0x80) ? 0x2C00 : 0));  // U+2Cxx: never ASCII
        w32[i] = w32[i] | ((data[i] & 0x80) ? 0x10000u : 0u);
    }
    // With bytes >= 0x80 moved above the ASCII range, the counts are still the byte scan's
    // (those bytes were never structural).
    c16 = {};
    c32 = {};
    QV_FUZZ_CHECK(scan_structure(w16.data(), w16.size(), start, c16) == end && c16 == whole,
                  "16-bit scan counts a non-ASCII unit");
    QV_FUZZ_CHECK(scan_structure(w32.data(), w32.size(), start, c32) == end && c32 == whole,
                  "32-bit scan counts a non-ASCII unit");

    // Resumed in chunks whose length comes from the control byte.
    const size_t step = 1 + (control >> 2);
    // (An empty scan returns its start state as it reads it: a state without kScanInString is 0.)
    ScanCounts chunked;
    uint8_t state = (start & kScanInString) ? start : 0;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        state = scan_structure(data + at, n, state, chunked);
    }
    QV_FUZZ_CHECK(state == end && chunked == whole, "chunked scan differs from the whole scan");
    return 0;
}
