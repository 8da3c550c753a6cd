// The integrity report and the open's early read of the blobs it covers.
#include "core/persist/integrity.h"

#include <cstdio>

#include "core/util/fs.h"

namespace quelvarn {

namespace {

// Formats a CRC as eight lowercase hex digits with leading zeros, so 0xabc becomes "00000abc"; the
// buffer holds those eight digits and the terminating NUL.
std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Only these blobs are read ahead by the prefetch; every other file the manifest names is read by
// the report itself.
constexpr std::array<const char*, 4> kAppendOnlyBlobs = {"docs.bin", "ids.bin", "titles.bin", "metadata.bin"};

}  // namespace

bool is_derived_offset_table(std::string_view name) {
    return name == "ids_offsets.bin" || name == "titles_offsets.bin" || name == "meta_offsets.bin";
}

Result<IntegrityReport> compute_integrity_report_scoped(const std::string& dir, bool scoped,
                                                        const KnownDigests* known) {
    // Without a manifest, the report comes back with verified false and ok true. A damaged one is
    // recorded in the report rather than returned as an error.
    QV_ASSIGN_OR_RETURN(ManifestState m, read_manifest_state(dir));
    IntegrityReport r;
    if (m.kind == ManifestState::Absent) return r;
    r.verified = true;
    if (m.kind == ManifestState::Damaged) {
        r.ok = false;
        r.manifest_damaged = true;
        r.errors.push_back(m.damaged_message);
        return r;
    }
    r.format_version = m.payload.format_version;
    const auto check = [&](const std::string& name, const FileDigest& expected) {
        FileVerification v{.name = name, .expected_len = expected.len, .expected_crc = expected.crc};
        Result<FileDigest> got = Error::io(ErrorKind::Other, "not read");
        const KnownDigest* k = nullptr;
        if (known != nullptr) {
            auto it = known->find(name);
            // A known digest is used only when it covered exactly the length the manifest expects.
            // For example, a digest of 4096 bytes is ignored when the manifest records 8192, and
            // the file is read again.
            if (it != known->end() && it->second.asked == expected.len) k = &it->second;
        }
        got = k != nullptr ? Result<FileDigest>(k->got) : crc32_file_region(path_join(dir, name), expected.len);
        if (!got.is_ok()) {
            r.ok = false;
            r.errors.push_back(name + ": named by integrity.bin (len=" + std::to_string(expected.len) +
                               " crc=" + hex8(expected.crc) + ") but could not be read (" + got.error().message() +
                               ")");
            // An unreadable file still gets an entry, with its actual fields left at zero and ok
            // false.
            r.files.push_back(std::move(v));
            return;
        }
        v.actual_len = got.value().len;
        v.actual_crc = got.value().crc;
        // A file shorter than recorded reads without error, but its smaller actual_len fails this
        // comparison.
        v.ok = v.actual_len == expected.len && v.actual_crc == expected.crc;
        if (!v.ok) {
            r.ok = false;
            r.errors.push_back(name + ": expected len=" + std::to_string(expected.len) + " crc=" +
                               hex8(expected.crc) + ", got len=" + std::to_string(v.actual_len) +
                               " crc=" + hex8(v.actual_crc));
        }
        r.files.push_back(std::move(v));
    };
    // snapshot.bin is always checked first, whether or not `scoped` is set.
    check(kSnapshotFileName, m.payload.snapshot);
    for (const ManifestEntry& e : m.payload.entries) {
        if (scoped && is_derived_offset_table(e.name)) continue;
        check(e.name, e.digest);
    }
    return r;
}

BlobDigestPrefetch::BlobDigestPrefetch(const std::string& dir) {
    auto state = read_manifest_state(dir);
    if (!state.is_ok() || state.value().kind != ManifestState::Fresh) return;
    std::vector<std::pair<std::string, uint64_t>> wanted;
    for (const ManifestEntry& e : state.value().payload.entries) {
        for (const char* blob : kAppendOnlyBlobs) {
            // Zero-length entries are skipped because a read of zero bytes passes even for a
            // missing file.
            if (e.name == blob && e.digest.len > 0) wanted.emplace_back(e.name, e.digest.len);
        }
    }
    if (wanted.empty()) return;
    // got_ is written only by this thread and read only after the join in take(), so the map needs
    // no lock.
    const auto work = [this, dir, wanted = std::move(wanted)] {
        try {
            for (const auto& [name, len] : wanted) {
                auto got = crc32_file_region(path_join(dir, name), len, &cancel_);
                // A read stopped by cancel_ is skipped just like a failed read.
                if (!got.is_ok()) continue;  // the report reads it again and says why
                got_[name] = KnownDigest{len, got.value()};
            }
        } catch (const std::exception&) {
            // Out of memory here costs only the reads: the report does what is missing.
        }
    };
    try {
        thread_ = std::thread(work);
    } catch (const std::exception&) {
        // No thread to be had: the report reads the files itself when it runs.
    }
}

BlobDigestPrefetch::~BlobDigestPrefetch() {
    // Setting cancel before joining lets the destructor stop the thread between chunks instead of
    // waiting for every read to finish.
    cancel_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

KnownDigests BlobDigestPrefetch::take() {
    if (thread_.joinable()) thread_.join();
    return std::move(got_);
}

}  // namespace quelvarn
