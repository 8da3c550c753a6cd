// Value keys, copy-on-write additions and the per-value indexing step of metadata fields,
// plus the rebuilds of the field-name set and the presence map.
#include "core/index/meta_index.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/util/cow.h"

namespace quelvarn {

namespace {

// Typed keys start with a NUL and '#', which no escaped user string can (see meta_key_string).
constexpr std::string_view kBoolTrue{"\0#bool:true", 11};
constexpr std::string_view kBoolFalse{"\0#bool:false", 12};
constexpr std::string_view kIntPrefix{"\0#int:", 6};

// Heterogeneous lookups: this Abseil build has its own string_view type, distinct from std's.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::string meta_key_string(uint32_t meta_key_version, std::string_view s) {
    if (meta_key_version == 0 || s.empty() || s.front() != '\0') return std::string(s);
    std::string key;
    key.reserve(s.size() + 1);
    key += '\0';
    key += s;
    return key;
}

std::string meta_bool_key(uint32_t meta_key_version, bool b) {
    if (meta_key_version == 0) return b ? "true" : "false";
    return std::string(b ? kBoolTrue : kBoolFalse);
}

std::string format_array_number_key(double x) {
    if (x == 0.0) return "0";  // also -0.0: equal doubles must share one key
    char buf[64];
    if (!std::isfinite(x)) {
        const auto r = std::to_chars(buf, buf + sizeof(buf), x);
        return std::string(buf, r.ptr);
    }
    // Shortest round-trip digits in scientific form ("-1.2345e+02"), then placed by hand so
    // that no key ever carries an exponent.
    const auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    // `point` digits stand before the decimal point.
    const int point = exp + 1;
    const int n = static_cast<int>(digits.size());
    std::string out;
    if (negative) out += '-';
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
    return out;
}

std::optional<std::string> large_integer_key(std::string_view number_text) {
    const std::optional<__int128> n = json_number_integer(number_text);
    if (!n) return std::nullopt;
    const __int128 magnitude = *n < 0 ? -*n : *n;  // |n| < 2^127: no overflow
    if (magnitude < kExactDoubleIntLimit) return std::nullopt;
    std::string key(kIntPrefix);
    key += int128_to_string(*n);
    return key;
}

std::optional<std::string> large_integer_key(const JsonValue& number) {
    if (!number.is_number()) return std::nullopt;
    return large_integer_key(number.number_text());
}

void add_doc_to_key(ValueKeyMap& keys, std::string_view key, uint32_t id) {
    SharedBitmap& bitmap = keys.try_emplace(av(key)).first->second;
    // Skip the copy a shared bitmap would need when the bit is already there.
    if (bitmap && bitmap->contains(id)) return;
    make_mut(bitmap).add(id);
}

void add_doc_to_presence(PresenceMap& presence, std::string_view field, uint32_t id) {
    SharedBitmap& bitmap = presence.try_emplace(av(field)).first->second;
    if (bitmap && bitmap->contains(id)) return;
    make_mut(bitmap).add(id);
}

bool FieldNameSet::insert(std::string_view name) {
    if (contains(name)) return false;
    auto fresh = std::make_shared<Level>();
    fresh->emplace(name);
    levels_.push_back(std::move(fresh));
    while (levels_.size() >= 2 && levels_[levels_.size() - 2]->size() <= 2 * levels_.back()->size()) {
        auto merged = std::make_shared<Level>();
        const Level& older = *levels_[levels_.size() - 2];
        const Level& newer = *levels_.back();
        merged->reserve(older.size() + newer.size());
        merged->insert(older.begin(), older.end());
        merged->insert(newer.begin(), newer.end());
        levels_.pop_back();
        levels_.back() = std::move(merged);
    }
    ++size_;
    return true;
}

bool FieldNameSet::operator==(const FieldNameSet& o) const {
    if (size_ != o.size_) return false;
    for (const auto& level : levels_) {
        for (const std::string& name : *level) {
            if (!o.contains(name)) return false;
        }
    }
    return true;
}

bool add_known_field_name(std::shared_ptr<FieldNameSet>& names, std::string_view field) {
    if (names && names->contains(field)) return false;
    make_mut(names).insert(field);
    return true;
}

namespace {

// Keys one array element; returns whether it produced a key. Only scalars are members:
// null, nested containers and numbers without a finite double say nothing a filter could
// match by equality.
bool index_array_element(ValueKeyMap*& keys, MetaStrIndex& str, uint32_t meta_key_version, std::string_view field,
                         const JsonValue& element, uint32_t id) {
    // The field's inner map is created only once an element produces a key, so an array of
    // nulls leaves no empty entry behind. Holding a pointer into `str` is safe: nothing is
    // inserted into `str` itself while the array is walked, so it cannot rehash.
    auto inner = [&]() -> ValueKeyMap& {
        if (keys == nullptr) keys = &str.try_emplace(av(field)).first->second;
        return *keys;
    };
    switch (element.type()) {
        case JsonValue::Type::Bool:
            add_doc_to_key(inner(), meta_bool_key(meta_key_version, element.as_bool()), id);
            return true;
        case JsonValue::Type::String:
            add_doc_to_key(inner(), meta_key_string(meta_key_version, element.as_string()), id);
            return true;
        case JsonValue::Type::Number: {
            const std::optional<double> d = element.as_double();
            if (!d) return false;
            add_doc_to_key(inner(), format_array_number_key(*d), id);
            if (meta_key_version != 0) {
                if (std::optional<std::string> k = large_integer_key(element)) add_doc_to_key(inner(), *k, id);
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

void index_meta_field(MetaTargets t, uint32_t meta_key_version, std::string_view field, const JsonValue& value,
                      uint32_t id) {
    switch (value.type()) {
        case JsonValue::Type::Null: {
            // Only the entry matters: it makes the field known to null and existence tests
            // without claiming that this document has a value.
            SharedBitmap& bitmap = t.unindexed.try_emplace(av(field)).first->second;
            if (!bitmap) bitmap = std::make_shared<Roaring>();
            return;
        }
        case JsonValue::Type::Bool:
            add_doc_to_key(t.str.try_emplace(av(field)).first->second, meta_bool_key(meta_key_version, value.as_bool()), id);
            return;
        case JsonValue::Type::String:
            add_doc_to_key(t.str.try_emplace(av(field)).first->second, meta_key_string(meta_key_version, value.as_string()),
                           id);
            return;
        case JsonValue::Type::Number: {
            const std::optional<double> d = value.as_double();
            if (!d) {
                // 1e400 and friends: present, but no index can place them.
                add_doc_to_presence(t.unindexed, field, id);
                return;
            }
            make_mut(t.num.try_emplace(av(field)).first->second).insert(id, *d);
            if (meta_key_version != 0) {
                if (std::optional<std::string> k = large_integer_key(value)) {
                    add_doc_to_key(t.str.try_emplace(av(field)).first->second, *k, id);
                }
            }
            return;
        }
        case JsonValue::Type::Array: {
            ValueKeyMap* keys = nullptr;
            bool keyed = false;
            for (const JsonValue& element : value.as_array()) {
                keyed |= index_array_element(keys, t.str, meta_key_version, field, element, id);
            }
            if (!keyed) add_doc_to_presence(t.unindexed, field, id);
            return;
        }
        case JsonValue::Type::Object:
            add_doc_to_presence(t.unindexed, field, id);
            return;
    }
}

FieldNameSet rebuild_known_field_names(const MetaStrIndex& str, const MetaNumIndex& num, const PresenceMap& unindexed) {
    FieldNameSet names;
    for (const auto& [field, keys] : str) names.insert(field);
    for (const auto& [field, index] : num) names.insert(field);
    for (const auto& [field, bitmap] : unindexed) names.insert(field);
    return names;
}

PresenceMap rebuild_field_presence(const MetaStrIndex& str, const MetaNumIndex& num, const PresenceMap& unindexed) {
    // Gather every source bitmap of a field first, so that each field costs one many-way union.
    absl::flat_hash_map<std::string, std::vector<const Roaring*>> sources;
    for (const auto& [field, keys] : str) {
        std::vector<const Roaring*>& list = sources[field];
        for (const auto& [key, bitmap] : keys) {
            if (bitmap) list.push_back(bitmap.get());
        }
    }
    for (const auto& [field, index] : num) {
        std::vector<const Roaring*>& list = sources[field];
        if (index) list.push_back(&index->existence);
    }
    for (const auto& [field, bitmap] : unindexed) {
        std::vector<const Roaring*>& list = sources[field];
        if (bitmap) list.push_back(bitmap.get());
    }
    PresenceMap presence;
    presence.reserve(sources.size());
    for (auto& [field, list] : sources) {
        auto bitmap = std::make_shared<Roaring>(list.empty() ? Roaring() : Roaring::fastunion(list.size(), list.data()));
        bitmap->runOptimize();
        presence.emplace(field, std::move(bitmap));
    }
    return presence;
}

}  // namespace quelvarn
