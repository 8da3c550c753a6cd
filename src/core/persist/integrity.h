// At-rest verification: the files of a store against the lengths and CRC-32s its integrity.bin
// recorded at the last checkpoint. The open runs it before handing out a handle, and
// verify_integrity runs it on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/persist/checkpoint.h"
#include "core/util/error.h"

namespace quelvarn {

struct FileVerification {
    std::string name;
    uint64_t expected_len = 0;
    uint32_t expected_crc = 0;
    uint64_t actual_len = 0;
    uint32_t actual_crc = 0;
    bool ok = false;
};

struct IntegrityReport {
    std::vector<FileVerification> files;
    std::vector<std::string> errors;
    std::optional<uint32_t> format_version;
    bool ok = true;
    bool verified = false;
    bool manifest_damaged = false;
};

// A digest read earlier over the first `asked` bytes of a file (what crc32_file_region gave),
// which the report may use instead of reading the file again.
struct KnownDigest {
    uint64_t asked = 0;
    FileDigest got;
};
using KnownDigests = absl::flat_hash_map<std::string, KnownDigest>;

// The derived offsets tables: rebuilt from the blobs, written in place by every write.
bool is_derived_offset_table(std::string_view name);

// Checks snapshot.bin, then every file the manifest names, over the lengths it recorded. With
// `scoped` the offsets tables are left out (writes since the checkpoint change their slots in
// place). Only a manifest that cannot be read is an error; damage is reported. `known`
// supplies digests already read for the same lengths.
Result<IntegrityReport> compute_integrity_report_scoped(const std::string& dir, bool scoped,
                                                        const KnownDigests* known = nullptr);

// Reads the CRCs of the append-only blobs a fresh manifest covers on a thread of its own, so
// that an open verifies them while it decodes the snapshot and replays the log. Only the
// regions the manifest covers are read, and nothing this process writes lands there before
// the report (the caller checks that its tracked ends start at or beyond them).
class BlobDigestPrefetch {
public:
    // Nothing to do (and no thread) when there is no fresh manifest.
    explicit BlobDigestPrefetch(const std::string& dir);
    ~BlobDigestPrefetch();
    BlobDigestPrefetch(const BlobDigestPrefetch&) = delete;
    BlobDigestPrefetch& operator=(const BlobDigestPrefetch&) = delete;
    // Waits for the thread and hands over what it read (files it could not read are absent).
    KnownDigests take();

private:
    std::atomic<bool> cancel_{false};
    KnownDigests got_;
    std::thread thread_;
};

}  // namespace quelvarn
