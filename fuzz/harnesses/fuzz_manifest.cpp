// integrity.bin: the manifest reader must classify any bytes as a fresh manifest or as damage,
// never fail otherwise. Inputs run as they are and again with the header's CRC made to match,
// so the payload decoder behind the checksum is reached. A manifest read as fresh must write
// back and read again to the same contents.
#include "fuzz_common.h"

#include <cstdlib>

#include "core/persist/checkpoint.h"

using namespace quelvarn;

namespace {

qvfuzz::ScratchDir* scratch = nullptr;

bool same(const ManifestPayload& a, const ManifestPayload& b) {
    if (a.format_version != b.format_version || !(a.snapshot == b.snapshot) || a.entries.size() != b.entries.size()) {
        return false;
    }
    for (size_t i = 0; i < a.entries.size(); ++i) {
        if (a.entries[i].name != b.entries[i].name || !(a.entries[i].digest == b.entries[i].digest)) return false;
    }
    return true;
}

void read_one(std::string_view bytes) {
    const std::string dir = scratch->fresh_subdir("store");
    qvfuzz::write_file(dir + "/integrity.bin", bytes);
    auto r = read_manifest_state(dir);
    QV_FUZZ_CHECK(r.is_ok(), "reading an existing integrity.bin failed instead of classifying it");
    const ManifestState& m = r.value();
    QV_FUZZ_CHECK(m.kind != ManifestState::Absent, "an existing integrity.bin read as absent");
    if (m.kind != ManifestState::Fresh) return;
    QV_FUZZ_CHECK(write_manifest_file(dir, m.payload, false).is_ok(), "cannot write back a manifest");
    auto back = read_manifest_state(dir);
    QV_FUZZ_CHECK(back.is_ok() && back.value().kind == ManifestState::Fresh, "a written manifest reads as damaged");
    QV_FUZZ_CHECK(same(back.value().payload, m.payload), "manifest round trip changed its contents");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new qvfuzz::ScratchDir("manifest");
    std::atexit([] { delete scratch; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qvfuzz::as_text(data, size);
    read_one(in);
    // Header: magic (8), payload length (4), payload CRC (4), then the payload.
    if (size >= 16) {
        std::string fixed(in);
        const uint32_t plen = qvfuzz::load_u32(fixed, 8);
        if (plen <= size - 16 && qvfuzz::patch_crc(fixed, 12, 16, plen) && fixed != in) read_one(fixed);
    }
    return 0;
}
