// The two grouping strategies, their shared representative rule (the best sort value wins, the
// earliest inserted document among equals) and the weighing of what they produce.
#include "core/filter/aggregate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/filter/bitmap_iter.h"
#include "core/filter/bsi.h"
#include "core/filter/filter.h"
#include "core/index/postings.h"
#include "core/json/result_weight.h"
#include "core/util/saturating.h"

namespace quelvarn {

namespace {

Error over_budget() { return Error::python(PyExc::ValueError, "aggregate result exceeds max_result_bytes"); }

bool sorts_by_id(std::string_view field) { return field == "id" || field == "_id"; }

bool over(uint64_t weight, const std::optional<uint64_t>& budget) { return budget && weight > *budget; }

// The stored metadata of `doc` ("{}" when it has none), refused when its weight alone is over
// the budget.
Result<std::string> metadata_within_budget(const CoreIndex& core, uint32_t doc, const std::optional<uint64_t>& budget) {
    std::string meta = core.store.get_metadata_or_empty_object(doc);
    if (over(metadata_memory_weight(meta), budget)) return over_budget();
    return meta;
}

// The members an output object may hold, in the order they are written (ascending name, each
// once), with each name already written as a JSON key.
struct OutputNames {
    std::vector<std::string> names;
    std::vector<std::string> keys;  // "\"name\":"

    explicit OutputNames(const AggregateRequest& req) {
        names.assign(req.output_fields.begin(), req.output_fields.end());
        names.emplace_back(req.group_by_field);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        keys.reserve(names.size());
        for (const std::string& n : names) {
            std::string k;
            write_json(JsonValue::string(n), k);
            k += ':';
            keys.push_back(std::move(k));
        }
    }

    // Appends the compact object of the named members that `meta` has. Writing the members
    // straight from the parsed metadata gives the same text as building the object first.
    void write_object(const JsonValue& meta, std::string& out) const {
        out += '{';
        bool first = true;
        for (size_t i = 0; i < names.size(); ++i) {
            const JsonValue* v = meta.find(names[i]);
            if (v == nullptr) continue;
            if (!first) out += ',';
            first = false;
            out += keys[i];
            write_json(*v, out);
        }
        out += '}';
    }
};

// ---------------------------------------------------------------------------------------------
// Indexed strategy

// Typed value keys of integers too large for a double. The same array member also has its
// decimal key, so grouping by both would list one value twice.
bool is_large_integer_key(const CoreIndex& core, std::string_view key) {
    static constexpr std::string_view kIntPrefix{"\0#int:", 6};
    return core.meta_key_version != 0 && key.starts_with(kIntPrefix);
}

// A set of ids tested once per group member: a plain bit array (at most 8 bytes per member,
// or 1 MiB) answers in a few instructions where the bitmap's lookup searches its containers.
class IdSet {
public:
    explicit IdSet(const Roaring& ids) : ids_(ids) {
        if (ids.isEmpty()) return;
        const uint64_t words = uint64_t{ids.maximum()} / 64 + 1;
        if (words > std::max<uint64_t>(ids.cardinality(), uint64_t{1} << 17)) return;
        words_.assign(words, 0);
        for_each_doc(ids, [&](uint32_t d) { words_[d >> 6] |= uint64_t{1} << (d & 63); });
    }

    bool contains(uint32_t d) const {
        if (words_.empty()) return ids_.contains(d);
        const size_t w = d >> 6;
        return w < words_.size() && ((words_[w] >> (d & 63)) & 1) != 0;
    }

private:
    const Roaring& ids_;
    std::vector<uint64_t> words_;
};

// Order keys (bsi_encode of the value) of the sort field for the matches, all of which hold a
// value. Slices that every match has, or none has, decide nothing and are settled once up
// front; for integer-valued fields that is most of the 64. Probing the remaining slices for
// one document costs a bitmap lookup each, so keys needed in bulk are read into a table with
// one walk per slice instead.
class SortKeys {
public:
    SortKeys(const NumericBsiIndex& bsi, const Roaring& matches) : bsi_(bsi) {
        const uint64_t n = matches.cardinality();
        for (int i = 0; i <= bsi.max_bit && i < NumericBsiIndex::kSlices && n != 0; ++i) {
            const uint64_t c = bsi.slices[i].and_cardinality(matches);
            if (c == n) {
                common_ |= uint64_t{1} << i;
            } else if (c != 0) {
                varying_.push_back(i);
            }
        }
    }

    // Reads the keys of `docs` (some of the matches) into the table: by id when they fill a
    // fair part of their id range, else as a sorted list.
    void tabulate(const Roaring& docs) {
        const uint64_t n = docs.cardinality();
        if (n == 0) return;
        const uint64_t span = uint64_t{docs.maximum()} + 1;
        if (span / 8 <= n) {
            by_id_.assign(span, common_);
            for (const int i : varying_) {
                const uint64_t bit = uint64_t{1} << i;
                // Walk the smaller side: the documents with the bit, or those without it.
                const uint64_t with = bsi_.slices[i].and_cardinality(docs);
                if (2 * with > n) {
                    for_each_doc(docs, [&](uint32_t d) { by_id_[d] |= bit; });
                    for_each_doc(docs - bsi_.slices[i], [&](uint32_t d) { by_id_[d] &= ~bit; });
                } else {
                    for_each_doc(docs & bsi_.slices[i], [&](uint32_t d) { by_id_[d] |= bit; });
                }
            }
            return;
        }
        ids_.resize(n);
        docs.toUint32Array(ids_.data());
        keys_.assign(n, common_);
        for (const int i : varying_) {
            const uint64_t bit = uint64_t{1} << i;
            size_t pos = 0;  // both walks ascend, so each is one merge
            for_each_doc(docs & bsi_.slices[i], [&](uint32_t d) {
                while (ids_[pos] != d) ++pos;
                keys_[pos] |= bit;
            });
        }
    }

    uint64_t operator()(uint32_t doc) const {
        if (doc < by_id_.size()) return by_id_[doc];
        if (!ids_.empty()) {
            const auto it = std::lower_bound(ids_.begin(), ids_.end(), doc);
            if (it != ids_.end() && *it == doc) return keys_[static_cast<size_t>(it - ids_.begin())];
        }
        uint64_t key = common_;
        for (const int i : varying_)
            if (bsi_.slices[i].contains(doc)) key |= uint64_t{1} << i;
        return key;
    }

    // The smallest member among those with the greatest key (`desc`) or the smallest. From the
    // highest splitting slice down, the members that have the bit (or lack it, for the
    // smallest) are kept whenever there are any, until one member is left.
    uint32_t best_of(Roaring members, bool desc) const {
        uint64_t n = members.cardinality();
        for (auto it = varying_.rbegin(); it != varying_.rend() && n > 1; ++it) {
            const Roaring& slice = bsi_.slices[*it];
            // Counting first costs no allocation, and most slices split nothing once only a
            // few members are left.
            const uint64_t with = members.and_cardinality(slice);
            if (with == 0 || with == n) continue;
            if (desc) {
                members &= slice;
                n = with;
            } else {
                members -= slice;
                n -= with;
            }
        }
        return members.minimum();
    }

    // The matches whose key is at least as good as the k-th best: all that are better, and
    // all that tie with it. Found like best_of, but keeping the better side whole whenever it
    // holds fewer than k.
    Roaring at_least_kth(const Roaring& matches, uint64_t k, bool desc) const {
        Roaring better;
        uint64_t n_better = 0;
        Roaring tied = matches;  // sharing the k-th's bits so far
        for (auto it = varying_.rbegin(); it != varying_.rend(); ++it) {
            const Roaring& slice = bsi_.slices[*it];
            Roaring ahead = desc ? tied & slice : tied - slice;
            const uint64_t n_ahead = ahead.cardinality();
            if (n_better + n_ahead >= k) {
                tied = std::move(ahead);
            } else {
                tied -= ahead;
                better |= ahead;
                n_better += n_ahead;
            }
        }
        better |= tied;
        return better;
    }

private:
    const NumericBsiIndex& bsi_;
    uint64_t common_ = 0;
    std::vector<int> varying_;
    std::vector<uint64_t> by_id_;
    std::vector<uint32_t> ids_;
    std::vector<uint64_t> keys_;
};

struct IndexedGroup {
    const std::string* key;
    uint32_t first;     // smallest member: where the group first shows up in id order
    uint32_t rep;
    uint64_t sort_key;  // internal id, or the order key of the numeric value
};

// Only the matches with about this many of the best sort values per group have their values
// read. A group's best member is almost always among them (the rest of its members need no
// value); a group with none there is narrowed down slice by slice.
constexpr uint64_t kTopPerGroup = 16;
// A group this many times larger than the matches is intersected with them first, rather than
// having every document tested.
constexpr uint64_t kIntersectRatio = 4;

Result<std::string> aggregate_indexed(const CoreIndex& core, const Roaring& matches, const AggregateRequest& req) {
    const ValueKeyMap& keys = core.meta_str_index.find(key_view(req.group_by_field))->second;
    const bool by_id = sorts_by_id(req.sort_by_field);
    const bool desc = req.descending;
    const uint64_t n_matches = matches.cardinality();

    std::optional<SortKeys> sort_keys;
    Roaring top;
    const Roaring* candidates = &matches;  // the members whose sort value is looked at
    if (!by_id) {
        sort_keys.emplace(*core.meta_num_index.find(key_view(req.sort_by_field))->second, matches);
        if (n_matches / kTopPerGroup > keys.size()) {
            top = sort_keys->at_least_kth(matches, kTopPerGroup * keys.size(), desc);
            candidates = &top;
        }
        sort_keys->tabulate(*candidates);
    }
    const IdSet in_candidates(*candidates);
    const bool all_candidates = candidates == &matches;

    std::vector<IndexedGroup> groups;
    groups.reserve(keys.size());
    for (const auto& [key, bitmap] : keys) {
        if (!bitmap || is_large_integer_key(core, key)) continue;
        IndexedGroup g{&key, 0, 0, 0};
        bool found = false;   // a member among the matches: g.first
        bool ranked = false;  // a member among the candidates: g.rep and g.sort_key
        const auto visit = [&](uint32_t doc) {
            const bool candidate = in_candidates.contains(doc);
            if (!found) {
                if (!candidate && (all_candidates || !matches.contains(doc))) return;
                g.first = doc;
                found = true;
            }
            if (!candidate) return;
            const uint64_t k = by_id ? doc : (*sort_keys)(doc);
            // Strictly better only, so the earliest of equal members stays.
            if (!ranked || (desc ? k > g.sort_key : k < g.sort_key)) {
                g.rep = doc;
                g.sort_key = k;
                ranked = true;
            }
        };
        if (bitmap->cardinality() > kIntersectRatio * n_matches) {
            for_each_doc(*bitmap & matches, visit);
        } else {
            for_each_doc(*bitmap, visit);
        }
        if (!found) continue;
        if (!ranked) {
            // None of its members is among the best values of all the matches.
            g.rep = sort_keys->best_of(*bitmap & matches, desc);
            g.sort_key = (*sort_keys)(g.rep);
        }
        groups.push_back(g);
    }

    // Ties keep the order in which the groups first appear among the matches, the order the
    // stored-metadata strategy creates them in.
    std::sort(groups.begin(), groups.end(), [desc](const IndexedGroup& a, const IndexedGroup& b) {
        if (a.sort_key != b.sort_key) return desc ? a.sort_key > b.sort_key : a.sort_key < b.sort_key;
        if (a.first != b.first) return a.first < b.first;
        return *a.key < *b.key;
    });

    const OutputNames names(req);
    std::string out = "[";
    uint64_t total = 8;  // the brackets
    bool any_object = false;
    for (const IndexedGroup& g : groups) {
        QV_ASSIGN_OR_RETURN(std::string text, metadata_within_budget(core, g.rep, req.max_result_bytes));
        auto meta = parse_json_object(text);
        if (!meta.is_ok()) continue;
        if (any_object) out += ',';
        const size_t start = out.size();
        names.write_object(meta.value(), out);
        if (req.max_result_bytes) {
            // An object weighs what its compact text weighs; each separator 4 more.
            total = sat_add_u64(total, metadata_memory_weight(std::string_view(out).substr(start)));
            if (any_object) total = sat_add_u64(total, 4);
            if (total > *req.max_result_bytes) return over_budget();
        }
        any_object = true;
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Stored-metadata strategy

// The typed group key of one scalar, or nothing for null, arrays and objects. Numbers are
// keyed by their double, so 5 and 5.0 share a group; a number with no finite double counts 0.
void append_group_key(const JsonValue& v, std::vector<std::string>& keys) {
    switch (v.type()) {
        case JsonValue::Type::Bool:
            keys.push_back(v.as_bool() ? "b:true" : "b:false");
            return;
        case JsonValue::Type::Number:
            keys.push_back("n:" + std::to_string(bsi_encode(v.as_double().value_or(0.0))));
            return;
        case JsonValue::Type::String:
            keys.push_back("s:" + v.as_string());
            return;
        default:
            return;
    }
}

struct StoredGroup {
    JsonValue sort_value;
    std::string object;  // compact text of the output object
    uint64_t weight;     // of the object and of the sort value
};

Result<std::string> aggregate_stored(const CoreIndex& core, const Roaring& matches, const AggregateRequest& req) {
    const bool by_id = sorts_by_id(req.sort_by_field);
    const bool desc = req.descending;
    const OutputNames names(req);

    absl::flat_hash_map<std::string, size_t> group_of;
    std::vector<StoredGroup> groups;
    // Kept objects and sort values; at most the budget plus one weight between checks, so
    // 128 bits never overflow.
    unsigned __int128 kept = 0;
    std::optional<Error> failed;
    std::vector<std::string> keys;

    for_each_doc_while(matches, [&](uint32_t doc) -> bool {
        auto text = metadata_within_budget(core, doc, req.max_result_bytes);
        if (!text.is_ok()) {
            failed = text.take_error();
            return false;
        }
        if (text.value().size() < 3) return true;  // "{}" or nothing: no field to group by
        auto meta = parse_json_object(text.value());
        if (!meta.is_ok()) return true;
        const JsonValue& obj = meta.value();
        const JsonValue* value = obj.find(req.group_by_field);
        if (value == nullptr) return true;

        keys.clear();
        if (value->is_array()) {
            for (const JsonValue& element : value->as_array()) append_group_key(element, keys);
        } else {
            append_group_key(*value, keys);
        }
        if (keys.empty()) return true;

        JsonValue sort_value;
        if (by_id) {
            sort_value = JsonValue::number(std::to_string(doc));
        } else if (const JsonValue* s = obj.find(req.sort_by_field)) {
            sort_value = *s;
        }
        std::string object;
        uint64_t weight = 0;
        bool built = false;
        for (const std::string& key : keys) {
            const auto [it, is_new] = group_of.try_emplace(key, groups.size());
            if (!is_new) {
                const int c = json_sort_cmp(sort_value, groups[it->second].sort_value);
                if (desc ? c <= 0 : c >= 0) continue;
            }
            if (!built) {
                names.write_object(obj, object);
                if (req.max_result_bytes) {
                    weight = sat_add_u64(metadata_memory_weight(object), serialized_json_weight(sort_value));
                }
                built = true;
            }
            if (is_new) {
                groups.push_back({sort_value, object, weight});
            } else {
                StoredGroup& g = groups[it->second];
                kept -= g.weight;
                g = {sort_value, object, weight};
            }
            if (req.max_result_bytes) {
                kept += weight;
                const unsigned __int128 total = kept + 4 * (static_cast<unsigned __int128>(groups.size()) + 1);
                if (total > *req.max_result_bytes) {
                    failed = over_budget();
                    return false;
                }
            }
        }
        return true;
    });
    if (failed) return std::move(*failed);

    std::stable_sort(groups.begin(), groups.end(), [desc](const StoredGroup& a, const StoredGroup& b) {
        return desc ? json_sort_cmp(a.sort_value, b.sort_value) > 0 : json_sort_cmp(a.sort_value, b.sort_value) < 0;
    });
    std::string out = "[";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) out += ',';
        out += groups[i].object;
    }
    out += ']';
    return out;
}

}  // namespace

AggregateStrategy choose_aggregate_strategy(const CoreIndex& core, const Roaring& matches,
                                            const AggregateRequest& req) {
    const auto field = key_view(req.group_by_field);
    if (!core.meta_str_index.contains(field)) return AggregateStrategy::StoredMetadata;
    if (auto num = core.meta_num_index.find(field); num != core.meta_num_index.end() && num->second &&
                                                    num->second->existence.intersect(matches)) {
        return AggregateStrategy::StoredMetadata;
    }
    if (auto un = core.unindexed_presence.find(field);
        un != core.unindexed_presence.end() && un->second && un->second->intersect(matches)) {
        return AggregateStrategy::StoredMetadata;
    }
    if (sorts_by_id(req.sort_by_field)) return AggregateStrategy::Indexed;
    auto sort = core.meta_num_index.find(key_view(req.sort_by_field));
    if (sort == core.meta_num_index.end() || !sort->second) return AggregateStrategy::StoredMetadata;
    return sort->second->existence.and_cardinality(matches) == matches.cardinality() ? AggregateStrategy::Indexed
                                                                                      : AggregateStrategy::StoredMetadata;
}

Result<std::string> aggregate_unique(const CoreIndex& core, const Roaring& matches, const AggregateRequest& req,
                                     AggregateStrategy strategy) {
    if (matches.isEmpty()) {
        if (over(8, req.max_result_bytes)) return over_budget();
        return std::string("[]");
    }
    if (strategy != AggregateStrategy::StoredMetadata) strategy = choose_aggregate_strategy(core, matches, req);
    QV_ASSIGN_OR_RETURN(std::string out, strategy == AggregateStrategy::Indexed
                                             ? aggregate_indexed(core, matches, req)
                                             : aggregate_stored(core, matches, req));
    if (over(string_weight(out.size()), req.max_result_bytes)) return over_budget();
    return out;
}

}  // namespace quelvarn
