// Compaction: copying the live documents into dense .vac files and renumbering the index.
#include "core/vacuum/compact.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/index/meta_index.h"
#include "core/persist/checkpoint.h"
#include "core/text/tokenizer.h"
#include "core/util/fs.h"
#include "core/vacuum/journal.h"

namespace quelvarn {

namespace {

// Marks an old id with no new id in the renumbering table; every entry starts as this.
constexpr uint32_t kGone = UINT32_MAX;

// A data file written front to back through a 1 MiB buffer.
class CompactedFile {
public:
    Status open(const std::string& path) {
        // O_TRUNC discards whatever a file of this name already held, so the file is always
        // written from empty.
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_.valid()) return Error::os(errno);
        buf_.reserve(kBuffer);
        return Status::ok();
    }
    Status append(const void* p, size_t n) {
        // The buffer is flushed whenever the new bytes would not fit, so by the time a piece of
        // kBuffer bytes or more goes straight to the descriptor the buffer is empty and write
        // order is kept.
        if (buf_.size() + n > kBuffer) QV_TRY(flush());
        if (n >= kBuffer) return write_all_fd(fd_.get(), std::string_view(static_cast<const char*>(p), n));
        buf_.append(static_cast<const char*>(p), n);
        return Status::ok();
    }
    // A record: u32 length, then the bytes. Returns where it starts.
    Result<uint64_t> record(std::string_view bytes) {
        // pos_ counts every byte handed to append, buffered or not, so it is the record's file
        // offset; the length prefix is in host byte order.
        const uint64_t at = pos_;
        const auto len = static_cast<uint32_t>(bytes.size());
        QV_TRY(append(&len, 4));
        QV_TRY(append(bytes.data(), bytes.size()));
        pos_ += 4 + bytes.size();
        return at;
    }
    Status u64(uint64_t v) {
        pos_ += 8;
        return append(&v, 8);
    }
    Status finish() {
        // Buffered bytes go out before the fsync so it covers them; EINTR from close counts as
        // success since the descriptor has already been released.
        QV_TRY(flush());
        QV_TRY(fsync_fd(fd_.get()));
        if (::close(fd_.release()) != 0 && errno != EINTR) return Error::os(errno);
        return Status::ok();
    }
    // After the last write this is the file's total size, which vacuum_prepare stores as the *_end
    // bounds.
    uint64_t pos() const { return pos_; }

private:
    static constexpr size_t kBuffer = size_t{1} << 20;
    Status flush() {
        QV_TRY(write_all_fd(fd_.get(), buf_));
        buf_.clear();
        return Status::ok();
    }
    UniqueFd fd_;
    std::string buf_;
    uint64_t pos_ = 0;
};

Roaring remap(const Roaring& old, const std::vector<uint32_t>& table) {
    std::vector<uint32_t> ids;
    ids.reserve(old.cardinality());
    // Old ids come in ascending order and the table assigns new ids in that same order, so the
    // pushed ids stay ascending; ids past the table or marked kGone are dropped.
    for (uint32_t id : old) {
        if (id < table.size() && table[id] != kGone) ids.push_back(table[id]);
    }
    Roaring out;
    out.addMany(ids.size(), ids.data());
    out.runOptimize();
    return out;
}

// Postings and counts rebuilt from tokenized text (a store that kept no term frequencies).
void add_tallied_terms(const TalliedText& text, uint32_t id, PostingsMap& postings, TfMap& tf) {
    // Called once per document with increasing ids, so each term's counts are appended in the
    // order of its bitmap's ids.
    for (const TermCount& t : text.terms) {
        SharedBitmap& bm = postings[key_view(t.term)];
        if (!bm) bm = std::make_shared<Roaring>();
        bm->add(id);
        tf[key_view(t.term)].push_back(t.count);
    }
}

}  // namespace

std::pair<Roaring, TfList> remap_bitmap_with_tf(const Roaring& old, const TfList* tf,
                                                const std::vector<uint32_t>& table) {
    std::vector<uint32_t> ids;
    std::vector<uint16_t> counts;
    // p is the position in the old bitmap and advances for dropped ids too, staying aligned with
    // the old counts. For old {3,5,9} with counts [2,1,4], 5 gone, 3 to 0 and 9 to 1, the result
    // is {0,1} with counts [2,4].
    size_t p = 0;
    for (uint32_t id : old) {
        if (id < table.size() && table[id] != kGone) {
            ids.push_back(table[id]);
            counts.push_back(tf != nullptr && p < tf->size() ? (*tf)[p] : 0);
        }
        ++p;
    }
    Roaring out;
    out.addMany(ids.size(), ids.data());
    out.runOptimize();
    TfList list;
    list.append(counts);
    return {std::move(out), std::move(list)};
}

Result<SnapshotData> vacuum_prepare(const CoreIndex& core, const std::string& dir) {
    const DocStore& ds = core.store;
    std::array<CompactedFile, 7> files;
    // Indexes into files and kNames; both must keep the same order.
    enum { kD, kI, kIO, kT, kTO, kM, kMO };
    static const char* const kNames[] = {"docs.bin.vac",       "ids.bin.vac",      "ids_offsets.bin.vac",
                                         "titles.bin.vac",     "titles_offsets.bin.vac", "metadata.bin.vac",
                                         "meta_offsets.bin.vac"};
    // All seven files are created before any copying; a failure here or later leaves the .vac
    // files already made for cleanup_vacuum_temp_artifacts.
    for (size_t f = 0; f < files.size(); ++f) QV_TRY(files[f].open(path_join(dir, kNames[f])));

    SnapshotData out;
    out.meta_key_version = kMetaKeyVersionTyped;
    const bool tf_kept = core.tf_enabled;
    const bool typed = core.meta_key_version == kMetaKeyVersionTyped;
    // Stored lengths are reused only when they cover every old slot, so core.doc_lengths[old]
    // below is in range for every old < n_old.
    const bool lengths_kept = core.doc_lengths_valid && core.doc_lengths.size() >= ds.doc_offsets.size();

    // Untyped keys are re-derived from the stored metadata; which fields each document had
    // indexed (rather than skipped) is known only from the old bitmaps.
    absl::flat_hash_map<std::string, Roaring> indexed;
    // Typed input gets one empty numeric index per field, filled per document below from the old
    // index's values.
    if (typed) {
        for (const auto& [field, bsi] : core.meta_num_index) out.meta_num_index[field] = std::make_shared<NumericBsiIndex>();
    } else {
        // Untyped input: per field, the union of every key bitmap and the numeric existence bitmap
        // gives the old ids that had that field indexed.
        for (const auto& [field, keys] : core.meta_str_index) {
            Roaring& all = indexed[field];
            for (const auto& [key, bm] : keys) {
                if (bm) all |= *bm;
            }
        }
        for (const auto& [field, bsi] : core.meta_num_index) {
            if (bsi) indexed[field] |= bsi->existence;
        }
    }

    const uint64_t n_old = ds.doc_offsets.size();
    std::vector<uint32_t> table(n_old, kGone);
    uint32_t next = 0;
    std::vector<uint32_t> new_ids;
    // Surviving ids are taken in ascending order, so for valid {2,7,8} the table maps 2 to 0, 7 to
    // 1 and 8 to 2 and leaves every other entry kGone. Ids past the last stored slot have no
    // record and are skipped.
    for (uint32_t old : core.valid) {
        if (old >= n_old) continue;
        const uint32_t id = next++;
        table[old] = id;
        new_ids.push_back(id);
        const std::string content = ds.get_document(old);
        const std::string ext = ds.get_external_id(old);
        const std::string title = ds.get_title(old);
        const std::string metadata = ds.get_metadata(old);
        QV_ASSIGN_OR_RETURN(const uint64_t doc_at, files[kD].record(content));
        // Document offsets stay in memory for the snapshot; the other three record files get their
        // offsets in a companion file.
        out.doc_offsets.push_back(doc_at);
        QV_ASSIGN_OR_RETURN(const uint64_t ext_at, files[kI].record(ext));
        QV_TRY(files[kIO].u64(ext_at));
        QV_ASSIGN_OR_RETURN(const uint64_t title_at, files[kT].record(title));
        QV_TRY(files[kTO].u64(title_at));
        QV_ASSIGN_OR_RETURN(const uint64_t meta_at, files[kM].record(metadata));
        QV_TRY(files[kMO].u64(meta_at));

        // A document is tokenized only when something must be rebuilt from its text: postings
        // without frequencies, missing lengths or untyped metadata keys.
        if (!tf_kept || !lengths_kept || !typed) {
            TalliedDoc t;
            t.tally(content, title.empty() ? std::nullopt : std::optional<std::string_view>(title), metadata);
            if (!tf_kept) {
                add_tallied_terms(t.body, id, out.body_postings, out.body_tf);
                add_tallied_terms(t.title, id, out.title_postings, out.title_tf);
            }
            // Recomputed lengths add body and title tokens in 64 bits and cap the sum at
            // UINT32_MAX.
            out.doc_lengths.push_back(lengths_kept ? core.doc_lengths[old]
                                                   : static_cast<uint32_t>(std::min<uint64_t>(
                                                         uint64_t{t.body.tokens} + t.title.tokens, UINT32_MAX)));
            if (!typed && t.metadata) {
                MetaTargets targets{out.meta_str_index, out.meta_num_index, out.unindexed_presence};
                for (const auto& [field, value] : t.metadata->members()) {
                    if (field == "id" || field == "_id") continue;
                    auto it = indexed.find(field);
                    // A field the old index held for this document is re-indexed under a typed
                    // key; otherwise a non-null value is recorded only as present, and a null one
                    // only makes sure the field has an entry, without adding the document.
                    if (it != indexed.end() && it->second.contains(old)) {
                        index_meta_field(targets, kMetaKeyVersionTyped, field, value, id);
                    } else if (!value.is_null()) {
                        add_doc_to_presence(out.unindexed_presence, field, id);
                    } else {
                        out.unindexed_presence.try_emplace(field, std::make_shared<Roaring>());
                    }
                }
            }
        } else {
            out.doc_lengths.push_back(core.doc_lengths[old]);
        }
        // Keyed by the hash of the external id; when two survivors share a hash, the later one's
        // new id is kept.
        out.ext_to_int[fnv1a64(ext)] = id;
        if (typed) {
            for (auto& [field, bsi] : out.meta_num_index) {
                // at() always finds the field, since out.meta_num_index was built from exactly
                // these fields above.
                const auto& old_bsi = core.meta_num_index.at(field);
                if (!old_bsi) continue;
                if (auto v = old_bsi->get_value(old)) bsi->insert(id, *v);
            }
        }
    }
    out.valid.addMany(new_ids.size(), new_ids.data());
    out.valid.runOptimize();

    if (typed) {
        for (const auto& [field, keys] : core.meta_str_index) {
            ValueKeyMap fresh;
            // Key bitmaps the renumbering empties are dropped, and so is a field with no keys
            // left.
            for (const auto& [key, bm] : keys) {
                if (!bm) continue;
                Roaring r = remap(*bm, table);
                if (!r.isEmpty()) fresh[key] = std::make_shared<Roaring>(std::move(r));
            }
            if (!fresh.empty()) out.meta_str_index[field] = std::move(fresh);
        }
        for (const auto& [field, bm] : core.unindexed_presence) {
            // Unlike string keys, every presence field is kept, with an empty bitmap when the old
            // one was null or loses every id.
            out.unindexed_presence[field] = std::make_shared<Roaring>(bm ? remap(*bm, table) : Roaring());
        }
    }
    // Frequencies come from the base, which must hold every posting; each term's counts are
    // renumbered together with its bitmap.
    if (tf_kept) {
        const Base& b = *core.base;
        const auto renumber = [&](const PostingsMap& postings, const TfMap& tf, PostingsMap& to, TfMap& to_tf) {
            for (const auto& [term, bm] : postings) {
                if (!bm) continue;
                auto it = tf.find(term);
                auto [r, counts] = remap_bitmap_with_tf(*bm, it == tf.end() ? nullptr : &it->second, table);
                // A term with no surviving documents is left out of both maps.
                if (r.isEmpty()) continue;
                to[term] = std::make_shared<Roaring>(std::move(r));
                to_tf[term] = std::move(counts);
            }
        };
        renumber(b.body_postings, b.body_tf, out.body_postings, out.body_tf);
        renumber(b.title_postings, b.title_tf, out.title_postings, out.title_tf);
    }

    // pos() already counts bytes still in the buffer, so reading it before finish gives the final
    // size.
    out.docs_end = files[kD].pos();
    out.ids_end = files[kI].pos();
    out.titles_end = files[kT].pos();
    out.meta_end = files[kM].pos();
    // The data files are flushed and synced before the snapshot that points into them is written.
    for (CompactedFile& f : files) QV_TRY(f.finish());

    // The view borrows from out, which outlives the write; deleted stays empty because nothing
    // deleted is carried over.
    const SnapshotView v{
        .body_postings = out.body_postings,
        .title_postings = out.title_postings,
        .meta_str_index = out.meta_str_index,
        .meta_num_index = out.meta_num_index,
        .valid = out.valid,
        .deleted = out.deleted,
        .ext_to_int = out.ext_to_int,
        .doc_offsets = std::span<const uint64_t>(out.doc_offsets),
        .docs_end = out.docs_end,
        .ids_end = out.ids_end,
        .titles_end = out.titles_end,
        .meta_end = out.meta_end,
        .doc_lengths = std::span<const uint32_t>(out.doc_lengths),
        .body_tf = &out.body_tf,
        .title_tf = &out.title_tf,
        .unindexed_presence = out.unindexed_presence,
        .meta_key_version = kMetaKeyVersionTyped,
    };
    const std::string snap = path_join(dir, kSnapshotVacName);
    // Written synced under its .vac name, then the directory is synced; the live snapshot is not
    // touched.
    QV_TRY(write_snapshot_file(v, snap, /*sync=*/true));
    QV_TRY(sync_parent_dir(snap));
    return out;
}

}  // namespace quelvarn
