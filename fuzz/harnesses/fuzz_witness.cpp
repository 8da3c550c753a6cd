// The files that vouch for a checkpoint: store.id, snapshot.witness and integrity.bin, checked
// against snapshot.bin's length. The input holds the four files in that order, separated by
// the line "#QVFILE#" (a missing part is a missing file). Each input runs as it is and again
// with every self-CRC made to match, so the checks behind the checksums are reached.
#include "fuzz_common.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/persist/checkpoint.h"

using namespace quelvarn;

namespace {

qvfuzz::ScratchDir* scratch = nullptr;

constexpr const char* kNames[4] = {"store.id", "snapshot.witness", "integrity.bin", "snapshot.bin"};

void check_files(const std::array<std::optional<std::string>, 4>& files) {
    const std::string dir = scratch->fresh_subdir("store");
    for (size_t k = 0; k < 4; ++k) {
        if (files[k]) qvfuzz::write_file(dir + "/" + kNames[k], *files[k]);
    }
    auto id = read_store_id(dir);
    if (id.is_ok()) QV_FUZZ_CHECK(id.value().has_value() == files[0].has_value(), "store.id presence misread");
    (void)read_manifest_state(dir);
    auto w = verify_snapshot_witness(dir);
    if (w.is_ok() && w.value()) {
        // A witness vouches only for a snapshot.bin of exactly the recorded length.
        QV_FUZZ_CHECK(files[3] && files[3]->size() == w.value()->len, "witness accepted for a snapshot of another length");
        QV_FUZZ_CHECK(id.is_ok() && id.value().has_value(), "witness accepted without a readable store.id");
    }
    if (w.is_ok() && !w.value()) {
        QV_FUZZ_CHECK(!files[0] && !files[1], "witness check skipped although its files exist");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new qvfuzz::ScratchDir("witness");
    std::atexit([] { delete scratch; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = qvfuzz::split_parts<4>(qvfuzz::as_text(data, size));
    std::array<std::optional<std::string>, 4> files;
    for (size_t k = 0; k < 4; ++k) {
        if (parts[k]) files[k] = std::string(*parts[k]);
    }
    check_files(files);

    bool changed = false;
    const auto fix = [&](std::optional<std::string>& f, size_t at, size_t from, size_t len) {
        if (!f) return;
        const std::string before = *f;
        qvfuzz::patch_crc(*f, at, from, len);
        changed = changed || *f != before;
    };
    fix(files[0], 24, 0, 24);  // store.id: magic, 16-byte id, CRC of the 24 bytes before it
    fix(files[1], 36, 0, 36);  // snapshot.witness: magic, id, length, CRC, CRC of the 36 before
    if (files[2] && files[2]->size() >= 16) {
        const uint32_t plen = qvfuzz::load_u32(*files[2], 8);
        if (plen <= files[2]->size() - 16) fix(files[2], 12, 16, plen);
    }
    if (changed) check_files(files);
    return 0;
}
