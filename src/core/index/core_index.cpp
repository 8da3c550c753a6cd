// Insertion into and deletion from the writer's index, mirrored into its delta.
#include "core/index/core_index.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/json/json_value.h"
#include "core/text/tokenizer.h"
#include "core/util/env.h"

namespace quelvarn {

namespace {

constexpr size_t kContentLimit = 100000000;
constexpr size_t kFieldLimit = 10000000;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string too_big(const char* what, size_t len, size_t limit) {
    return std::string("document ") + what + " is " + std::to_string(len) + " bytes, exceeds the " +
           std::to_string(limit) + "-byte limit";
}

bool metadata_is_empty(std::string_view metadata) { return metadata.empty() || metadata == "{}"; }

}  // namespace

DocFieldLimits DocFieldLimits::current() {
    // The variables may only tighten the limits: the record formats and the log are sized
    // for the defaults.
    return DocFieldLimits{std::min(env_usize(env::MAX_CONTENT_BYTES, kContentLimit), kContentLimit),
                          std::min(env_usize(env::MAX_FIELD_BYTES, kFieldLimit), kFieldLimit)};
}

std::optional<std::string> validate_doc_field_sizes(size_t id_len, size_t content_len,
                                                    std::optional<size_t> title_len, size_t metadata_len,
                                                    const DocFieldLimits& limits) {
    const size_t content_limit = limits.content;
    const size_t field_limit = limits.field;
    if (content_len > content_limit) return too_big("content", content_len, content_limit);
    if (id_len > field_limit) return too_big("id", id_len, field_limit);
    if (title_len && *title_len > field_limit) return too_big("title", *title_len, field_limit);
    if (metadata_len > field_limit) return too_big("metadata", metadata_len, field_limit);
    return std::nullopt;
}

std::string quote_for_message(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Result<CoreIndex> CoreIndex::open(const std::string& dir, bool read_only) {
    QV_ASSIGN_OR_RETURN(DocStore s, DocStore::open(dir, read_only));
    CoreIndex c;
    c.doc_lengths.reserve(s.offset_slots);
    c.store = std::move(s);
    c.delta.known_field_names = c.known_field_names;
    c.delta.meta_key_version = c.meta_key_version;
    return c;
}

Status CoreIndex::install_snapshot(SnapshotData&& d) {
    const uint64_t n = d.doc_offsets.size();
    uint64_t named = 0;
    if (!d.valid.isEmpty()) named = std::max<uint64_t>(named, uint64_t{d.valid.maximum()} + 1);
    if (!d.deleted.isEmpty()) named = std::max<uint64_t>(named, uint64_t{d.deleted.maximum()} + 1);
    if (named > n || n >= UINT32_MAX) {
        return Error::io(ErrorKind::InvalidData, "snapshot.bin names internal id " + std::to_string(named - 1) +
                                                     " but holds offsets for " + std::to_string(n) + " documents");
    }
    QV_TRY(store.ensure_capacity(n));
    store.docs_end = d.docs_end;
    store.ids_end = d.ids_end;
    store.titles_end = d.titles_end;
    store.meta_end = d.meta_end;
    // Growth is measured from the tracked ends, which are only now the snapshot's.
    QV_TRY(store.ensure_docs_capacity(1));
    QV_TRY(store.ensure_ids_capacity(1));
    QV_TRY(store.ensure_titles_capacity(1));
    QV_TRY(store.ensure_meta_capacity(1));
    store.doc_offsets = d.doc_offsets;
    store.ext_to_int = std::move(d.ext_to_int);

    valid = std::move(d.valid);
    deleted = std::move(d.deleted);
    doc_lengths_valid = d.doc_lengths.size() == n;
    doc_lengths = d.doc_lengths;
    total_doc_length = 0;
    if (doc_lengths_valid) {
        for (uint32_t id : valid) total_doc_length += doc_lengths[id];
    }

    // Term frequencies are trusted only when every list has one count per posting.
    const auto tf_matches = [](const PostingsMap& postings, const TfMap& tf) {
        for (const auto& [term, bm] : postings) {
            auto it = tf.find(term);
            if (it == tf.end() || !bm || it->second.size() != bm->cardinality()) return false;
        }
        return true;
    };
    tf_enabled = tf_matches(d.body_postings, d.body_tf) && tf_matches(d.title_postings, d.title_tf);
    if (!tf_enabled) {
        d.body_tf.clear();
        d.title_tf.clear();
    }

    meta_str_index = std::move(d.meta_str_index);
    meta_num_index = std::move(d.meta_num_index);
    unindexed_presence = std::move(d.unindexed_presence);
    field_presence = rebuild_field_presence(meta_str_index, meta_num_index, unindexed_presence);
    known_field_names =
        std::make_shared<FieldNameSet>(rebuild_known_field_names(meta_str_index, meta_num_index, unindexed_presence));
    ++field_names_version;
    meta_key_version = d.meta_key_version;
    // A checkpoint taken while deletes had skipped the numeric indexes saved those ids there;
    // filters mask them, and a purge still has them to drop.
    numeric_index_stale = false;
    for (const auto& [field, bsi] : meta_num_index) {
        if (bsi && bsi->existence.intersect(deleted)) numeric_index_stale = true;
    }

    auto b = std::make_shared<Base>();
    b->body_postings = std::move(d.body_postings);
    b->title_postings = std::move(d.title_postings);
    b->body_tf = std::move(d.body_tf);
    b->title_tf = std::move(d.title_tf);
    b->ext_to_int.assign(store.ext_to_int);
    b->valid = valid;
    b->deleted = deleted;
    base = std::move(b);
    delta = Delta();
    delta.base_doc_count = doc_count();
    delta.known_field_names = known_field_names;
    delta.meta_key_version = meta_key_version;
    delta_postings = std::make_shared<PostingsLog>();
    return Status::ok();
}

Status CoreIndex::insert_precheck(std::string_view external_id, std::string_view content,
                                  std::optional<std::string_view> title, std::string_view metadata,
                                  const DocFieldLimits& limits) const {
    const std::optional<size_t> title_len = title ? std::optional<size_t>(title->size()) : std::nullopt;
    if (auto msg = validate_doc_field_sizes(external_id.size(), content.size(), title_len, metadata.size(), limits)) {
        return Error::python(PyExc::ValueError, *msg);
    }
    if (!metadata_is_empty(metadata)) {
        auto parsed = parse_json_object(metadata);
        if (!parsed.is_ok()) {
            return Error::python(PyExc::ValueError,
                                 "document metadata is not a JSON object this index can read (" +
                                     parsed.error().message() +
                                     "); it would be stored but silently excluded from every metadata filter");
        }
    }
    auto it = store.ext_to_int.find(fnv1a64(external_id));
    if (it != store.ext_to_int.end() && store.get_external_id(it->second) != external_id) {
        return Error::python(PyExc::ValueError, "hash_id collision: external id " + quote_for_message(external_id) +
                                                    " hashes to the same 64-bit value as an already-indexed id");
    }
    return Status::ok();
}

namespace {

// Metadata that is not an object this index can read stays stored but unindexed (replayed
// records are not prechecked).
std::optional<JsonValue> metadata_to_index(std::string_view metadata) {
    if (metadata_is_empty(metadata)) return std::nullopt;
    auto parsed = parse_json_object(metadata);
    if (!parsed.is_ok()) return std::nullopt;
    return parsed.take_value();
}

}  // namespace

void TalliedDoc::tally(std::string_view content, std::optional<std::string_view> title_text,
                       std::string_view metadata_text) {
    ready = false;
    body.tally(content);
    if (title_text && !title_text->empty()) {
        title.tally(*title_text);
    } else {
        title = TalliedText{};
    }
    metadata = metadata_to_index(metadata_text);
    ready = true;
}

TallyAhead::TallyAhead(size_t count, TextsOf texts, bool first_ahead) : count_(count), texts_(std::move(texts)) {
    if (first_ahead && count_ > 0) {
        first_ahead_ = true;
        current_ = SIZE_MAX;
        start(0, 2);
    } else if (count_ > kChunk) {
        start(1);
    }
}

TallyAhead::~TallyAhead() { join(); }

void TallyAhead::log_ahead(CoreIndex& core, uint32_t first_id, std::function<void()> between_chunks) {
    core_ = &core;
    next_id_ = first_id;
    counted_to_ = 0;
    between_chunks_ = std::move(between_chunks);
}

const TalliedDoc* TallyAhead::at(size_t k) {
    const size_t chunk = k / kChunk;
    if (chunk == 0 && !first_ahead_) return nullptr;  // the first chunk is the caller's
    if (chunk != current_) {
        // This thread helps tokenize the chunk it needs before waiting for the helper, which
        // stops after the document it is on (it may have been tokenizing the chunk after).
        tally_claimed((chunk + 1) * kChunk);
        // Every document before this chunk is stored: the helper's log of them is made exact.
        settle_chunk(chunk * kChunk);
        tallied_to_ = std::max(tallied_to_, std::min(tally_next_.load(std::memory_order_relaxed), tally_to_));
        if (between_chunks_) between_chunks_();
        current_ = chunk;
        start(chunk);
    }
    const TalliedDoc& d = buffers_[chunk % 2][k % kChunk];
    return d.ready ? &d : nullptr;
}

void TallyAhead::tally_claimed(size_t limit) {
    limit = std::min(limit, tally_to_);
    for (;;) {
        size_t k = tally_next_.load(std::memory_order_relaxed);
        do {
            if (k >= limit || k >= tally_stop_.load(std::memory_order_relaxed)) return;
        } while (!tally_next_.compare_exchange_weak(k, k + 1, std::memory_order_relaxed));
        try {
            if (const std::optional<Texts> t = texts_(k)) {
                buffers_[(k / kChunk) % 2][k % kChunk].tally(t->content, t->title, t->metadata);
            }
        } catch (...) {
            // Left not ready: the inserting thread tokenizes it itself.
        }
    }
}

void TallyAhead::inserted(size_t k, uint32_t id_before) {
    if (!logs_ahead(k)) return;
    CoreIndex& core = *core_;
    const bool took = core.doc_count() == id_before + 1;
    if (took && id_before == ahead_ids_[k - ahead_from_]) return;
    settle(k);
    if (took) log_tallied(*core.delta_postings, id_before, buffers_[(k / kChunk) % 2][k % kChunk]);
}

void TallyAhead::settle(size_t stored) {
    settle_chunk(stored);
    core_ = nullptr;  // no more logging ahead
}

void TallyAhead::abandon(size_t stored) noexcept {
    join();
    if (ahead_to_ != ahead_from_) drop_unstored(stored);
    ahead_from_ = ahead_to_ = logged_to_ = 0;
    core_ = nullptr;
}

size_t TallyAhead::drop_unstored(size_t stored) {
    const size_t keep = std::min(logged_to_, stored);
    // The helper stopped early (it may have logged part of a document) or logged documents that
    // were not stored: its postings from the first such position on go. Ids ascend with the
    // positions, so that is everything from the first insertion at or after `keep`.
    if (logged_to_ < ahead_to_ || logged_to_ > stored) {
        uint32_t from_id = next_id_;
        for (size_t k = keep; k < ahead_to_; ++k) {
            if (ahead_ids_[k - ahead_from_] != kNone) {
                from_id = ahead_ids_[k - ahead_from_];
                break;
            }
        }
        core_->delta_postings->drop_from(from_id);
    }
    return keep;
}

void TallyAhead::settle_chunk(size_t stored) {
    join();
    if (ahead_to_ == ahead_from_) return;
    const size_t keep = drop_unstored(stored);
    const std::vector<TalliedDoc>& docs = buffers_[(ahead_from_ / kChunk) % 2];
    for (size_t k = keep; k < stored; ++k) {
        const TalliedDoc& d = docs[k % kChunk];
        const uint32_t id = ahead_ids_[k - ahead_from_];
        if (d.ready && id != kNone) log_tallied(*core_->delta_postings, id, d);
    }
    ahead_from_ = ahead_to_ = logged_to_ = 0;
}

void TallyAhead::start(size_t chunk, size_t chunks) {
    // This chunk's postings go to the log ahead when every one of its documents is tokenized
    // (the caller then logs none of them itself); the next chunk is tokenized, by the helper
    // and, once it has stored this chunk, by the inserting thread.
    const size_t from = chunk * kChunk;
    const size_t to = std::min(count_, from + kChunk);
    PostingsLog* log = nullptr;
    if (core_ != nullptr && chunk == current_) {
        const std::vector<TalliedDoc>& docs = buffers_[chunk % 2];
        // Ids must stay below the largest (no store reaches it; ids would wrap).
        bool all = uint64_t{next_id_} + (to - counted_to_) < kNone;
        for (size_t k = from; k < to && all; ++k) all = docs[k - from].ready || !texts_(k).has_value();
        if (all) {
            log = core_->delta_postings.get();
            // The ids the chunk's insertions should take, after those of the positions before.
            for (; counted_to_ < from; ++counted_to_) {
                if (texts_(counted_to_)) ++next_id_;
            }
            ahead_ids_.assign(to - from, kNone);
            for (size_t k = from; k < to; ++k) {
                if (docs[k - from].ready) ahead_ids_[k - from] = next_id_++;
            }
            counted_to_ = to;
            ahead_from_ = logged_to_ = from;
            ahead_to_ = to;
        } else {
            core_ = nullptr;  // the caller logs from here on
        }
    }
    const size_t next = chunk == current_ ? chunk + 1 : chunk;  // the first chunk to tokenize
    // What an earlier job tokenized of it stays.
    tally_from_ = std::max(next * kChunk, tallied_to_);
    tally_to_ = std::min(count_, (next + chunks) * kChunk);
    if (tally_from_ < tally_to_) {
        for (size_t k = tally_from_; k < tally_to_; ++k) {
            std::vector<TalliedDoc>& buffer = buffers_[(k / kChunk) % 2];
            if (buffer.size() != kChunk) buffer.resize(kChunk);
            buffer[k % kChunk].ready = false;
        }
    } else {
        tally_from_ = tally_to_ = 0;
    }
    tally_next_.store(tally_from_, std::memory_order_relaxed);
    tally_stop_.store(SIZE_MAX, std::memory_order_relaxed);
    if (log == nullptr && tally_to_ == tally_from_) return;
    const std::vector<TalliedDoc>* logged = log != nullptr ? &buffers_[chunk % 2] : nullptr;
    try {
        helper_ = std::thread([this, log, logged] {
            if (log != nullptr) {
                try {
                    for (size_t k = ahead_from_; k < ahead_to_; ++k) {
                        const uint32_t id = ahead_ids_[k - ahead_from_];
                        if (id != kNone) log_tallied(*log, id, (*logged)[k % kChunk]);
                        logged_to_ = k + 1;
                    }
                } catch (...) {
                    // The inserting thread logs the rest (settle_chunk).
                }
            }
            tally_claimed();
        });
    } catch (const std::system_error&) {
        // No thread: the chunk's postings are logged by settle_chunk, the next chunk is
        // tokenized by the inserting thread.
    }
}

void TallyAhead::join() {
    // Whatever it leaves untokenized is done later (tallied_to_) or inline.
    tally_stop_.store(0, std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
}

void log_tallied(PostingsLog& log, uint32_t id, const TalliedDoc& doc) {
    log.body.add_document(id, doc.body.terms);
    if (!doc.title.terms.empty()) log.title.add_document(id, doc.title.terms);
}

Status CoreIndex::insert_in_mem_inner(std::string_view external_id, std::string_view content,
                                      std::optional<std::string_view> title, std::string_view metadata,
                                      const SkipFields* skip_fields, bool validate, const TalliedDoc* tallied,
                                      const DocFieldLimits* limits, bool postings_logged_elsewhere) {
    if (validate) {
        const std::optional<size_t> title_len = title ? std::optional<size_t>(title->size()) : std::nullopt;
        if (auto msg = validate_doc_field_sizes(external_id.size(), content.size(), title_len, metadata.size(),
                                                limits != nullptr ? *limits : DocFieldLimits::current())) {
            return Error::io(ErrorKind::InvalidData, *msg);
        }
    }
    const uint64_t hash = fnv1a64(external_id);
    if (auto it = store.ext_to_int.find(hash); it != store.ext_to_int.end()) {
        if (store.get_external_id(it->second) == external_id) return Status::ok();
        return Error::io(ErrorKind::AlreadyExists, "hash_id collision: external id " + quote_for_message(external_id) +
                                                       " hashes to the same 64-bit value as an already-indexed id");
    }

    // Storage first: every file grows before a byte is written, so a failure here leaves the
    // index untouched. Nothing below can fail.
    const std::string_view title_text = title.value_or(std::string_view());
    QV_ASSIGN_OR_RETURN(const uint32_t id, store.append_document(external_id, content, title_text, metadata));

    store.ext_to_int[hash] = id;
    valid.add(id);
    deleted.remove(id);
    delta.ext_to_int[hash] = id;
    delta.valid.add(id);
    delta.deleted.remove(id);

    // Body then title, with one token counter: the document's length counts both.
    uint32_t counter = 0;
    if (tallied != nullptr) {
        if (!postings_logged_elsewhere) log_tallied(*delta_postings, id, *tallied);
        counter = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{tallied->body.tokens} + tallied->title.tokens, UINT32_MAX));
    } else {
        const auto index_text = [&](std::string_view text, FieldPostingsLog& log) {
            with_term_counts(text, counter, [&](std::span<const TermCount> terms) { log.add_document(id, terms); });
        };
        index_text(content, delta_postings->body);
        if (!title_text.empty()) index_text(title_text, delta_postings->title);
    }

    if (doc_lengths.size() <= id) doc_lengths.resize(static_cast<size_t>(id) + 1, 0);
    doc_lengths.set(id, counter);
    total_doc_length = sat_add(total_doc_length, counter);
    // The delta shows the writer's arrays from its first id on; they only grow past what it shows.
    delta.doc_offsets = store.doc_offsets.view(delta.base_doc_count, uint64_t{id} + 1);
    delta.doc_lengths = doc_lengths.view(delta.base_doc_count, uint64_t{id} + 1);
    delta.total_doc_length = sat_add(delta.total_doc_length, counter);

    index_metadata(id, metadata, skip_fields, tallied);
    return Status::ok();
}

void CoreIndex::index_metadata(uint32_t id, std::string_view metadata, const SkipFields* skip_fields,
                               const TalliedDoc* tallied) {
    std::optional<JsonValue> parsed_here;
    if (tallied == nullptr) parsed_here = metadata_to_index(metadata);
    const std::optional<JsonValue>& parsed = tallied != nullptr ? tallied->metadata : parsed_here;
    if (!parsed) return;
    const JsonValue& obj = *parsed;
    for (const auto& [key, value] : obj.members()) {  // ascending key order
        if (key == "id" || key == "_id") continue;
        if (!known_field_names->contains(key)) {
            make_mut(known_field_names).insert(key);
            ++field_names_version;
            // The delta must keep sharing the writer's set, not the copy make_mut left behind.
            delta.known_field_names = known_field_names;
        }
        const bool is_null = value.is_null();
        if (!is_null) {
            add_doc_to_presence(field_presence, key, id);
            add_doc_to_presence(delta.field_presence, key, id);
        }
        if (skip_fields != nullptr && skip_fields->contains(key)) {
            if (!is_null) {
                add_doc_to_presence(unindexed_presence, key, id);
                add_doc_to_presence(delta.unindexed_presence, key, id);
            }
            continue;
        }
        index_meta_field(MetaTargets{meta_str_index, meta_num_index, unindexed_presence}, meta_key_version, key,
                         value, id);
        index_meta_field(MetaTargets{delta.meta_str_index, delta.meta_num_index, delta.unindexed_presence},
                         meta_key_version, key, value, id);
    }
}

void CoreIndex::delete_in_mem(std::string_view external_id) {
    const uint64_t hash = fnv1a64(external_id);
    auto it = store.ext_to_int.find(hash);
    if (it == store.ext_to_int.end()) return;
    const uint32_t id = it->second;
    if (store.get_external_id(id) != external_id) return;

    deleted.add(id);
    valid.remove(id);
    store.ext_to_int.erase(it);
    if (id < doc_lengths.size()) total_doc_length = sat_sub(total_doc_length, doc_lengths[id]);

    if (store.reverse_reuse_max_capacity < store.offset_slots) {
        // Large stores: removing from every numeric index would make a delete cost as much as
        // copying those indexes; filters mask deleted ids anyway, so defer the purge.
        numeric_index_stale = true;
    } else {
        for (auto& [field, bsi] : meta_num_index) {
            if (bsi && bsi->existence.contains(id)) make_mut(bsi).remove(id);
        }
    }

    delta.deleted.add(id);
    if (id >= delta.base_doc_count) {
        delta.valid.remove(id);
        const uint64_t k = id - delta.base_doc_count;
        if (k < delta.doc_lengths.size()) {
            delta.total_doc_length = sat_sub(delta.total_doc_length, delta.doc_lengths[k]);
        }
    }
}

bool CoreIndex::purge_stale_numeric_indexes() {
    if (!numeric_index_stale) return false;
    for (auto& [field, bsi] : meta_num_index) {
        if (!bsi) continue;
        Roaring gone = bsi->existence - valid;
        if (gone.isEmpty()) continue;
        NumericBsiIndex& mut = make_mut(bsi);
        for (uint32_t id : gone) mut.remove(id);
    }
    numeric_index_stale = false;
    return true;
}

}  // namespace quelvarn
