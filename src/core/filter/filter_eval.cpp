// Filter evaluation, written once over an accessor and instantiated for the CoreIndex, Base
// and Delta; plus the ReadView composition of a Base and its Delta.
#include "core/filter/filter_eval.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/index/doc_store.h"
#include "core/index/postings.h"

namespace quelvarn {

namespace {

// Parsed filters are at most kJsonMaxDepth deep; a value built in code may be deeper, and
// past this the evaluation gives up (empty set) instead of recursing on.
constexpr int kMaxEvalDepth = kJsonMaxDepth + 2;

// Both spellings address the external document id, looked up in the id map rather than in the
// metadata indexes.
bool is_id_field(std::string_view field) { return field == "id" || field == "_id"; }
// An empty name counts as a field; every name starting with '$' is an operator and is skipped by
// the field loops.
bool is_field_name(std::string_view name) { return name.empty() || name.front() != '$'; }

// ---- Accessors: where each holder keeps the members the algorithm reads. -----------------

struct CoreAccess {
    // Holds a reference, so the accessor must not outlive the index it reads.
    const CoreIndex& c;
    const Roaring& valid() const { return c.valid; }
    const MetaStrIndex& str() const { return c.meta_str_index; }
    const MetaNumIndex& num() const { return c.meta_num_index; }
    const PresenceMap& unindexed() const { return c.unindexed_presence; }
    const PresenceMap& presence() const { return c.field_presence; }
    uint32_t key_version() const { return c.meta_key_version; }
    // May be null; known() then relies on the indexes alone.
    const FieldNameSet* names() const { return c.known_field_names.get(); }
    // The writer still has the stored ids at hand, so a hash hit is confirmed byte for byte:
    // two ids sharing a hash must not answer for each other.
    std::optional<uint32_t> ext_id(std::string_view text) const {
        // The id map is keyed by the 64-bit FNV-1a hash of the id text.
        auto it = c.store.ext_to_int.find(fnv1a64(text));
        if (it == c.store.ext_to_int.end()) return std::nullopt;
        if (c.store.get_external_id(it->second) != text) return std::nullopt;
        return it->second;
    }
};

// Built with only a Base, as the single-holder entry points do, shared_names stays null and a
// field is known only if an index of the base holds it.
struct BaseAccess {
    const Base& b;
    // Inside a ReadView the store-wide field names of the delta: a field first seen after the
    // fold is then known to the base as well, so null and existence tests on base documents
    // agree with what the writer's index answers.
    const FieldNameSet* shared_names = nullptr;
    const Roaring& valid() const { return b.valid; }
    const MetaStrIndex& str() const { return b.meta_str_index; }
    const MetaNumIndex& num() const { return b.meta_num_index; }
    const PresenceMap& unindexed() const { return b.meta.unindexed_presence; }
    const PresenceMap& presence() const { return b.meta.field_presence; }
    uint32_t key_version() const { return b.meta.meta_key_version; }
    const FieldNameSet* names() const { return shared_names; }
    // Inserts refuse an id whose hash belongs to another one, so the map entry is trusted.
    std::optional<uint32_t> ext_id(std::string_view text) const { return b.ext_to_int.find(fnv1a64(text)); }
};

// Unlike the writer's accessor, a hash hit is not compared with the stored id text.
struct DeltaAccess {
    const Delta& d;
    const Roaring& valid() const { return d.valid; }
    const MetaStrIndex& str() const { return d.meta_str_index; }
    const MetaNumIndex& num() const { return d.meta_num_index; }
    const PresenceMap& unindexed() const { return d.unindexed_presence; }
    const PresenceMap& presence() const { return d.field_presence; }
    uint32_t key_version() const { return d.meta_key_version; }
    const FieldNameSet* names() const { return d.known_field_names.get(); }
    std::optional<uint32_t> ext_id(std::string_view text) const {
        auto it = d.ext_to_int.find(fnv1a64(text));
        if (it == d.ext_to_int.end()) return std::nullopt;
        return it->second;
    }
};

// Every accessor must return exactly these types, which lets one Evaluator body compile for all
// three holders.
template <class H>
concept FilterHolder = requires(const H& h, std::string_view s) {
    { h.valid() } -> std::same_as<const Roaring&>;
    { h.str() } -> std::same_as<const MetaStrIndex&>;
    { h.num() } -> std::same_as<const MetaNumIndex&>;
    { h.unindexed() } -> std::same_as<const PresenceMap&>;
    { h.presence() } -> std::same_as<const PresenceMap&>;
    { h.key_version() } -> std::same_as<uint32_t>;
    { h.names() } -> std::same_as<const FieldNameSet*>;
    { h.ext_id(s) } -> std::same_as<std::optional<uint32_t>>;
};

// ---- The algorithm. ------------------------------------------------------------------------

template <FilterHolder H>
class Evaluator {
public:
    // Keeps a reference to the accessor; the entry points create the accessor so that it lives for
    // the whole call.
    explicit Evaluator(const H& h) : h_(h) {}

    // `candidates` is null (start from the live set) or already a subset of the live set.
    Roaring filter(const JsonValue& f, const Roaring* candidates, int depth) const {
        // A malformed or over-deep filter yields an empty set rather than an error, since
        // validation has already reported such filters.
        if (!f.is_object() || depth > kMaxEvalDepth) return Roaring();
        // The running result: every later step only narrows it, so each answer stays within the
        // candidates.
        Roaring r = candidates != nullptr ? *candidates : h_.valid();

        // Parts run in a fixed order whatever their order in the object: "$and", field conditions,
        // "$or", then "$not"; an empty "$and" array leaves r unchanged.
        if (const JsonValue* all = f.find("$and")) {
            if (!all->is_array()) return Roaring();
            // Cheap clauses run against the whole live set; expensive ones (complements,
            // numeric equality, disjunctions) only over what the cheap ones left.
            std::vector<const JsonValue*> expensive;
            for (const JsonValue& element : all->as_array()) {
                // Two levels per element, as in validation.
                if (is_expensive(element, depth + 2)) {
                    expensive.push_back(&element);
                    continue;
                }
                // A cheap clause starts from the whole live set (nullptr) and is then intersected;
                // an empty result ends the filter at once.
                r &= filter(element, nullptr, depth + 2);
                if (r.isEmpty()) return r;
            }
            for (const JsonValue* element : expensive) {
                // filter() copies *candidates before r is assigned, so passing r both as input and
                // as target is sound.
                r &= filter(*element, &r, depth + 2);
                if (r.isEmpty()) return r;
            }
        }

        for (const auto& [name, condition] : f.members()) {
            // Operator keys were handled above or below; only field names are conditions.
            if (!is_field_name(name)) continue;
            r &= field_condition(name, condition, r, depth + 1);
            if (r.isEmpty()) return r;
        }

        if (const JsonValue* any = f.find("$or")) {
            if (!any->is_array()) return Roaring();
            Roaring u;
            // Each branch is evaluated only over r; an empty "$or" array leaves u empty and so
            // matches nothing.
            for (const JsonValue& element : any->as_array()) u |= filter(element, &r, depth + 2);
            r &= u;
            if (r.isEmpty()) return r;
        }

        if (const JsonValue* neg = f.find("$not")) {
            if (!neg->is_object()) return Roaring();
            // The negated part is evaluated over the whole live set and subtracted, so {"$not":
            // {"a": 1}} keeps documents lacking "a" as well.
            r -= filter(*neg, nullptr, depth + 1);
        }
        return r;
    }

    // The JSON kind picks the test: string or bool means equality, number means numeric equality
    // (id text on id fields), null means missing or null, an array matches nothing, an object is a
    // set of operators.
    Roaring field_condition(std::string_view field, const JsonValue& c, const Roaring& cand, int depth) const {
        if (depth > kMaxEvalDepth) return Roaring();
        switch (c.type()) {
            case JsonValue::Type::String:
            case JsonValue::Type::Bool:
                return str_eq(field, c, cand);
            case JsonValue::Type::Number:
                // On an id field a number is matched as text: {"id": 42} looks up the id "42".
                if (is_id_field(field)) return str_eq(field, c, cand);
                return number_eq(field, c, cand);
            case JsonValue::Type::Null:
                return missing_or_null(field, cand);
            case JsonValue::Type::Array:
                return Roaring();
            case JsonValue::Type::Object:
                break;
        }
        Roaring r = cand;
        // Operators on one field are ANDed, each over what the previous ones left.
        for (const auto& [op, v] : c.members()) {
            // Each operator tests documents one by one, so the later ones need only look at
            // what the earlier ones left (the second bound of a range, for one).
            r &= operator_result(field, op, v, r, depth);
            // Once nothing is left no later operator can add anything back.
            if (r.isEmpty()) return r;
        }
        return r;
    }

    Roaring str_eq(std::string_view field, const JsonValue& v, const Roaring& cand) const {
        // The value's text form: a bool becomes "true"/"false", a number its number_text.
        std::string text;
        switch (v.type()) {
            case JsonValue::Type::Bool: text = v.as_bool() ? "true" : "false"; break;
            case JsonValue::Type::Number: text = v.number_text(); break;
            case JsonValue::Type::String: text = v.as_string(); break;
            default: return Roaring();
        }
        if (is_id_field(field)) {
            // One hash lookup instead of a bitmap: external ids are unique among live documents.
            Roaring r;
            // For the base and delta accessors the hash hit is trusted as is; the id must also be
            // live and a candidate.
            const std::optional<uint32_t> id = h_.ext_id(text);
            if (id && h_.valid().contains(*id) && cand.contains(*id)) r.add(*id);
            return r;
        }
        // The key embeds the holder's key version, so it matches the form in which that holder's
        // keys were written.
        const std::string key = v.is_bool() ? meta_bool_key(h_.key_version(), v.as_bool())
                                            : meta_key_string(h_.key_version(), text);
        return keyed(field, key, cand);
    }

    std::optional<Roaring> exact_int(std::string_view field, std::string_view text, const Roaring& cand) const {
        // Key version 0 has no exact integer keys; nullopt sends the caller on to the double path.
        if (h_.key_version() == 0) return std::nullopt;
        // nullopt for texts large_integer_key does not turn into a key, which also means falling
        // back to doubles.
        const std::optional<std::string> key = large_integer_key(text);
        if (!key) return std::nullopt;
        return keyed(field, *key, cand);
    }

    Roaring numeric(std::string_view field, std::string_view op, double x, const Roaring& cand) const {
        // Indexes hold finite values only, and an infinity's decimal text ("inf") would
        // otherwise collide with the key of that string inside an array: a non-finite value
        // equals nothing and bounds nothing.
        if (!std::isfinite(x)) return op == "$ne" ? cand : Roaring();
        // Arrays holding the number match equality too (not ranges).
        const auto members = [&] { return keyed(field, format_array_number_key(x), cand); };
        const NumericBsiIndex* b = nullptr;
        if (auto it = h_.num().find(key_view(field)); it != h_.num().end()) b = it->second.get();
        // Without a numeric index only array members can equal x; ranges then match nothing.
        if (b == nullptr) {
            if (op == "$eq") return members();
            if (op == "$ne") return cand - members();
            return Roaring();
        }
        const uint64_t k = bsi_encode(x);
        // A document matches if its scalar value equals x or an array of it holds x.
        if (op == "$eq") return b->equal_to(cand, x) | members();
        if (op == "$ne") return cand - (b->equal_to(cand, x) | members());
        if (op == "$gt") return b->greater_than(cand, x);
        if (op == "$lt") return b->less_than_encoded(k, cand);
        // Greater-or-equal is taken as the existing candidates minus those strictly below k.
        if (op == "$gte") return (b->existence & cand) - b->less_than_encoded(k, cand);
        if (op == "$lte") {
            // k + 1 would wrap to 0 and "below 0" is empty, so at the top key every document that
            // has a value is at most x.
            if (k == UINT64_MAX) return b->existence & cand;
            return b->less_than_encoded(k + 1, cand);
        }
        return Roaring();
    }

    // Depends only on the filter, not on the holder, which is why the static form can be shared.
    bool is_expensive(const JsonValue& f, int depth) const { return expensive_filter(f, depth); }

    static bool expensive_filter(const JsonValue& f, int depth) {
        if (!f.is_object()) return false;
        // Past the depth limit a clause is treated as expensive, so it runs last over the
        // narrowest set.
        if (depth > kMaxEvalDepth) return true;
        // Disjunctions and negations need many bitmaps or a complement, so they wait for the cheap
        // clauses.
        if (f.find("$or") != nullptr || f.find("$not") != nullptr) return true;
        if (const JsonValue* all = f.find("$and"); all != nullptr && all->is_array()) {
            for (const JsonValue& element : all->as_array()) {
                if (expensive_filter(element, depth + 2)) return true;
            }
            return false;
        }
        for (const auto& [name, c] : f.members()) {
            // One costly field condition makes the whole clause expensive.
            if (is_field_name(name) && !cheap_condition(name, c)) return true;
        }
        return false;
    }

private:
    // Cheap means a direct key lookup: string or bool equality, numbers only on id fields, and
    // range or "$eq"/"$in" operators whose values hold no number; any other operator ($ne, $nin,
    // $not, $exists) is expensive.
    static bool cheap_condition(std::string_view field, const JsonValue& c) {
        if (c.is_string() || c.is_bool()) return true;
        if (c.is_number()) return is_id_field(field);
        if (!c.is_object()) return false;  // null and arrays
        for (const auto& [op, v] : c.members()) {
            if (op == "$eq" || op == "$gt" || op == "$lt" || op == "$gte" || op == "$lte") {
                if (v.is_number()) return false;
            } else if (op == "$in") {
                if (is_id_field(field)) continue;
                if (v.is_number()) return false;
                if (v.is_array()) {
                    for (const JsonValue& e : v.as_array()) {
                        if (e.is_number()) return false;
                    }
                }
            } else {
                return false;
            }
        }
        return true;
    }

    // A present entry whose pointer is empty counts as an empty bitmap.
    static const Roaring* find_bitmap(const PresenceMap& m, std::string_view field, bool& has_entry) {
        // Reports through has_entry whether the field has an entry at all, which $exists
        // distinguishes from an empty bitmap.
        auto it = m.find(key_view(field));
        has_entry = it != m.end();
        return has_entry ? it->second.get() : nullptr;
    }

    // Field, then key, then bitmap; a missing field, missing key or null bitmap pointer all give
    // the empty set.
    Roaring keyed(std::string_view field, std::string_view key, const Roaring& cand) const {
        auto f = h_.str().find(key_view(field));
        if (f == h_.str().end()) return Roaring();
        auto k = f->second.find(key_view(key));
        if (k == f->second.end() || !k->second) return Roaring();
        return *k->second & cand;
    }

    // A field is known if any index of the holder or its name set holds it; null and $exists tests
    // on unknown fields answer empty.
    bool known(std::string_view field) const {
        const absl::string_view f = key_view(field);
        if (h_.str().contains(f) || h_.num().contains(f) || h_.unindexed().contains(f)) return true;
        const FieldNameSet* names = h_.names();
        return names != nullptr && names->contains(field);
    }

    Roaring missing_or_null(std::string_view field, const Roaring& cand) const {
        // Example: {"color": null} on a holder that never saw "color" matches nothing, not every
        // document.
        if (!known(field)) return Roaring();
        bool has = false;
        const Roaring* p = find_bitmap(h_.presence(), field, has);
        // A known field without a presence entry leaves every candidate, all of them lacking a
        // value.
        return p != nullptr ? cand - *p : cand;
    }

    Roaring present(std::string_view field, const Roaring& cand) const {
        bool has = false;
        const Roaring* p = find_bitmap(h_.presence(), field, has);
        // No presence entry means no document holds the field.
        return p != nullptr ? *p & cand : Roaring();
    }

    // A bare number (or "$eq" with one) on a metadata field.
    Roaring number_eq(std::string_view field, const JsonValue& n, const Roaring& cand) const {
        // An exact integer key is tried first; a text without a double becomes NaN, which
        // numeric() treats as equal to nothing.
        if (std::optional<Roaring> exact = exact_int(field, n.number_text(), cand)) return std::move(*exact);
        return numeric(field, "$eq", n.to_double().value_or(NAN), cand);
    }

    Roaring operator_result(std::string_view field, std::string_view op, const JsonValue& v, const Roaring& cand,
                            int depth) const {
        if (op == "$eq") {
            // {"$eq": null} is the same test as a bare null.
            if (v.is_null()) return missing_or_null(field, cand);
            if (v.is_number() && !is_id_field(field)) return number_eq(field, v, cand);
            return str_eq(field, v, cand);
        }
        if (op == "$ne") {
            // Not null means the field is present with a value.
            if (v.is_null()) return present(field, cand);
            if (v.is_number() && !is_id_field(field)) {
                // The exact integer path decides "$ne" just as it does equality.
                if (std::optional<Roaring> exact = exact_int(field, v.number_text(), cand)) return cand - *exact;
                return numeric(field, "$ne", v.to_double().value_or(NAN), cand);
            }
            // Strings, bools and id fields: candidates minus the equal ones.
            return cand - str_eq(field, v, cand);
        }
        if (op == "$in" || op == "$nin") {
            Roaring u;
            if (v.is_array()) {
                // Each element is a full field condition, so a null element adds missing-or-null
                // documents; "$nin" then subtracts the union.
                for (const JsonValue& e : v.as_array()) u |= field_condition(field, e, cand, depth + 2);
            } else {
                u = field_condition(field, v, cand, depth + 1);
            }
            return op == "$in" ? u & cand : cand - u;
        }
        if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
            const std::optional<double> x = v.is_number() ? v.as_double() : std::nullopt;
            // A non-number bound, or one without a double value, matches nothing.
            return x ? numeric(field, op, *x, cand) : Roaring();
        }
        // Negates only the inner condition within the candidates, so documents lacking the field
        // are kept.
        if (op == "$not") return cand - field_condition(field, v, cand, depth + 1);
        if (op == "$exists") {
            // An unknown field answers empty even for {"$exists": false}.
            if (!known(field)) return Roaring();
            bool has = false;
            const Roaring* p = find_bitmap(h_.presence(), field, has);
            bool want = true;
            if (v.is_bool()) {
                want = v.as_bool();
            } else if (v.is_null()) {
                want = false;
            } else if (std::optional<double> d = v.is_number() ? v.to_double() : std::nullopt) {
                want = *d != 0.0;
            } else if (!has) {
                return Roaring();
            }
            if (want) return p != nullptr ? *p & cand : Roaring();
            return p != nullptr ? cand - *p : cand;
        }
        return Roaring();
    }

    const H& h_;
};

// The live set restriction every public entry applies once, so that internal calls can pass
// their running set on without re-checking it.
template <FilterHolder H>
Roaring evaluate_at_entry(const H& h, const JsonValue& filter, const Roaring* candidates) {
    // Candidates are cut to the live set once here; the evaluator relies on that and never checks
    // it again.
    if (candidates == nullptr) return Evaluator<H>(h).filter(filter, nullptr, 1);
    const Roaring live = *candidates & h.valid();
    return Evaluator<H>(h).filter(filter, &live, 1);
}

}  // namespace

Roaring evaluate_filter(const CoreIndex& core, const JsonValue& filter, const Roaring* candidates) {
    return evaluate_at_entry(CoreAccess{core}, filter, candidates);
}
Roaring evaluate_filter(const Base& base, const JsonValue& filter, const Roaring* candidates,
                        const FieldNameSet* names) {
    return evaluate_at_entry(BaseAccess{base, names}, filter, candidates);
}
Roaring evaluate_filter(const Delta& delta, const JsonValue& filter, const Roaring* candidates) {
    return evaluate_at_entry(DeltaAccess{delta}, filter, candidates);
}

Roaring evaluate_filter(const ReadView& view, const JsonValue& filter, const Roaring* candidates) {
    // The base gets the delta's field names so fields first seen after the fold are known for base
    // documents too.
    const BaseAccess base{view.base, view.delta.known_field_names.get()};
    // With nothing in the delta the base alone answers and no union or subtraction is needed.
    if (view.delta.empty()) return evaluate_at_entry(base, filter, candidates);
    // A base id deleted since the fold is still in base.valid; only delta.deleted hides it.
    Roaring r = evaluate_at_entry(base, filter, candidates);
    r |= evaluate_at_entry(DeltaAccess{view.delta}, filter, candidates);
    // Removes base documents deleted since the fold, which base.valid still lists.
    r -= view.delta.deleted;
    return r;
}

// The accessor type only instantiates the static method; no index is read.
bool is_expensive_filter(const JsonValue& filter) { return Evaluator<CoreAccess>::expensive_filter(filter, 1); }

// Unlike evaluate_filter, candidates are not cut to the live set here; the answer stays within
// them.
Roaring evaluate_field_condition(const CoreIndex& core, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates) {
    const CoreAccess h{core};
    return Evaluator<CoreAccess>(h).field_condition(field, condition, candidates, 1);
}
// Built without shared names: fields unknown to the base's own indexes count as unknown.
Roaring evaluate_field_condition(const Base& base, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates) {
    const BaseAccess h{base};
    return Evaluator<BaseAccess>(h).field_condition(field, condition, candidates, 1);
}
Roaring evaluate_field_condition(const Delta& delta, std::string_view field, const JsonValue& condition,
                                 const Roaring& candidates) {
    const DeltaAccess h{delta};
    return Evaluator<DeltaAccess>(h).field_condition(field, condition, candidates, 1);
}

// Equality by text form only; candidates are used as given.
Roaring get_bitmap_str_eq(const CoreIndex& core, std::string_view field, const JsonValue& value,
                          const Roaring& candidates) {
    const CoreAccess h{core};
    return Evaluator<CoreAccess>(h).str_eq(field, value, candidates);
}
Roaring get_bitmap_str_eq(const Base& base, std::string_view field, const JsonValue& value, const Roaring& candidates) {
    const BaseAccess h{base};
    return Evaluator<BaseAccess>(h).str_eq(field, value, candidates);
}
Roaring get_bitmap_str_eq(const Delta& delta, std::string_view field, const JsonValue& value,
                          const Roaring& candidates) {
    const DeltaAccess h{delta};
    return Evaluator<DeltaAccess>(h).str_eq(field, value, candidates);
}

// nullopt when the holder has no exact integer keys or the text gives none; the caller then
// compares as doubles.
std::optional<Roaring> exact_int_equal(const CoreIndex& core, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates) {
    const CoreAccess h{core};
    return Evaluator<CoreAccess>(h).exact_int(field, number_text, candidates);
}
std::optional<Roaring> exact_int_equal(const Base& base, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates) {
    const BaseAccess h{base};
    return Evaluator<BaseAccess>(h).exact_int(field, number_text, candidates);
}
std::optional<Roaring> exact_int_equal(const Delta& delta, std::string_view field, std::string_view number_text,
                                       const Roaring& candidates) {
    const DeltaAccess h{delta};
    return Evaluator<DeltaAccess>(h).exact_int(field, number_text, candidates);
}

// op takes the operator spellings ($eq, $ne, $gt, $gte, $lt, $lte); any other spelling answers
// empty.
Roaring evaluate_numeric_op(const CoreIndex& core, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates) {
    const CoreAccess h{core};
    return Evaluator<CoreAccess>(h).numeric(field, op, x, candidates);
}
Roaring evaluate_numeric_op(const Base& base, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates) {
    const BaseAccess h{base};
    return Evaluator<BaseAccess>(h).numeric(field, op, x, candidates);
}
Roaring evaluate_numeric_op(const Delta& delta, std::string_view field, std::string_view op, double x,
                            const Roaring& candidates) {
    const DeltaAccess h{delta};
    return Evaluator<DeltaAccess>(h).numeric(field, op, x, candidates);
}

}  // namespace quelvarn
