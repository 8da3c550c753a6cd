// snapshot.bin decoding, every layout (the reader tries the current one, then the older
// ones). A snapshot that decodes then goes the way a writable open takes it, in a store whose
// data files are empty: sizing the offset tables for it, clamping its side-blob ends,
// validation against the data files and, if all of that accepts it, installation into a
// fresh index and a fold. Whatever decodes must also read back from the legacy layout the
// library can still write.
#include "fuzz_common.h"

#include <cstdlib>

#include "core/persist/snapshot_file.h"
#include "core/persist/storage_check.h"

using namespace quelvarn;

namespace {

qvfuzz::ScratchDir* scratch = nullptr;

void open_with(SnapshotData data) {
    const std::string dir = scratch->fresh_subdir("store");
    if (!sanitize_storage_files(dir, &data).is_ok()) return;
    if (!clamp_snapshot_file_lengths(data, dir).is_ok()) return;
    if (!validate_snapshot_against_storage(data, dir).is_ok()) return;
    auto opened = CoreIndex::open(dir, false);
    if (!opened.is_ok()) return;
    CoreIndex core = opened.take_value();
    if (!core.install_snapshot(std::move(data)).is_ok()) return;
    PublishState st;
    fold_reset(core, st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = new qvfuzz::ScratchDir("snapshot");
    std::atexit([] { delete scratch; });
    ::setenv("QUELVARN_DISABLE_AUTO_PREWARM", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratch->file("snapshot.bin");
    qvfuzz::write_file(path, qvfuzz::as_text(data, size));
    auto loaded = read_snapshot_file(path, true);
    if (!loaded.is_ok()) return 0;
    QV_FUZZ_CHECK(loaded.value().has_value(), "an existing snapshot.bin read as absent");
    SnapshotData& snap = loaded.value()->data;

    // What we accept, written in the legacy layout, reads back with the same documents.
    const std::string legacy = encode_snapshot_v3(snap);
    const std::string legacy_path = scratch->file("legacy.bin");
    qvfuzz::write_file(legacy_path, legacy);
    auto again = read_snapshot_file(legacy_path, false);
    QV_FUZZ_CHECK(again.is_ok() && again.value().has_value(), "legacy re-encoding of an accepted snapshot is refused");
    const SnapshotData& back = again.value()->data;
    QV_FUZZ_CHECK(back.valid == snap.valid && back.deleted == snap.deleted && back.doc_offsets == snap.doc_offsets &&
                      back.docs_end == snap.docs_end && back.ext_to_int == snap.ext_to_int,
                  "legacy re-encoding changed the documents");

    open_with(std::move(snap));
    return 0;
}
