// Metadata field indexes: the maps every index holder (the writer's CoreIndex, its Delta and
// every published Base and Delta) keeps so that metadata filters are answered from bitmaps
// instead of stored JSON, the value keys they are addressed by, and the per-value indexing
// step of an insert.
//
// One field's value goes to exactly one place: strings, booleans and array members become
// exact-match keys in the string index; finite scalar numbers go to the field's bit-sliced
// numeric index; anything that neither can hold is recorded as present-but-unindexed. An
// integer too large for a double to hold exactly additionally gets an exact key of its own, so
// 9007199254740993 can be told from 9007199254740992.
//
// Bitmaps and numeric indexes are shared with published snapshots; everything here changes
// them only through make_mut, so a published copy is never touched. All of it runs under the
// index write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <roaring/roaring.hh>

#include "core/filter/bsi.h"
#include "core/json/json_value.h"

namespace quelvarn {

using SharedBitmap = std::shared_ptr<Roaring>;
// value key -> documents holding that value
using ValueKeyMap = absl::flat_hash_map<std::string, SharedBitmap>;
// field -> value key -> documents
using MetaStrIndex = absl::flat_hash_map<std::string, ValueKeyMap>;
// field -> numeric index, copied on write as a whole
using MetaNumIndex = absl::flat_hash_map<std::string, std::shared_ptr<NumericBsiIndex>>;
// field -> documents (present-but-unindexed, or present-and-not-null)
using PresenceMap = absl::flat_hash_map<std::string, SharedBitmap>;
// Every metadata field name a store has seen. Held by an index as std::shared_ptr and copied
// on write, like the other maps, but built so that the copy is cheap whatever the size: the
// names sit in immutable shared levels whose sizes roughly halve from the oldest to the
// newest (each new name is a level of its own, merged with the one before while that is not
// more than twice its size). A copy shares every level; an insertion copies O(log n) names on
// average; a lookup asks each of the O(log n) levels. Stores whose documents bring new keys
// all the time (tags as keys) would otherwise copy the whole set for every new name.
class FieldNameSet {
public:
    FieldNameSet() = default;
    FieldNameSet(std::initializer_list<std::string_view> names) {
        for (std::string_view n : names) insert(n);
    }
    bool contains(std::string_view name) const {
        const absl::string_view k(name.data(), name.size());
        for (const auto& level : levels_) {
            if (level->contains(k)) return true;
        }
        return false;
    }
    // Returns whether the name was new.
    bool insert(std::string_view name);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool operator==(const FieldNameSet& o) const;

private:
    using Level = absl::flat_hash_set<std::string>;
    std::vector<std::shared_ptr<const Level>> levels_;
    size_t size_ = 0;
};

// The three maps of one holder that index_meta_field writes into.
struct MetaTargets {
    MetaStrIndex& str;
    MetaNumIndex& num;
    PresenceMap& unindexed;
};

// meta_key_version of new stores and of every store after a vacuum: typed keys. Version 0 is
// the older untyped scheme kept by stores loaded from an older snapshot layout.
inline constexpr uint32_t kMetaKeyVersionTyped = 1;

// Values with |n| at or above this are not exact as doubles and get an integer key.
inline constexpr __int128 kExactDoubleIntLimit = static_cast<__int128>(1) << 53;

// The key of a string value. Under typed keys a string that starts with NUL gets one more
// NUL in front: typed keys all start with a single NUL followed by '#', so no user string
// can ever equal one. Version 0 uses the string itself.
std::string meta_key_string(uint32_t meta_key_version, std::string_view s);

// The key of a boolean: "\0#bool:true" / "\0#bool:false", or "true" / "false" under version 0.
std::string meta_bool_key(uint32_t meta_key_version, bool b);

// The key of a finite number inside an array: the shortest decimal that reads back as the
// same double, written without exponent and without a fraction for integral values
// (3.0 -> "3", 0.5 -> "0.5", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001");
// -0.0 gives "0". Non-finite doubles are never keyed; they give "nan", "inf" or "-inf".
std::string format_array_number_key(double x);

// "\0#int:{n}" when the number has an integer n (see json_number_integer) with |n| >= 2^53,
// otherwise nullopt. Only typed keys use it; the caller checks the version.
std::optional<std::string> large_integer_key(const JsonValue& number);
std::optional<std::string> large_integer_key(std::string_view number_text);

// Sets `id` in the bitmap of `key`, creating the entry, and copying a bitmap that a snapshot
// still shares.
void add_doc_to_key(ValueKeyMap& keys, std::string_view key, uint32_t id);

// Sets `id` in the bitmap of `field`, likewise.
void add_doc_to_presence(PresenceMap& presence, std::string_view field, uint32_t id);

// Adds a field name to a shared set, copying the set first if a snapshot still holds it.
// Returns whether the name was new (the caller then bumps its field-names version).
bool add_known_field_name(std::shared_ptr<FieldNameSet>& names, std::string_view field);

// Indexes one metadata member of document `id` into one holder's maps. Never fails: what
// cannot be indexed is recorded in `unindexed`. A null value only makes sure the field has
// an (possibly empty) unindexed entry, so that null and existence tests know the field.
void index_meta_field(MetaTargets t, uint32_t meta_key_version, std::string_view field, const JsonValue& value,
                      uint32_t id);

// Every field name any of the three maps holds.
FieldNameSet rebuild_known_field_names(const MetaStrIndex& str, const MetaNumIndex& num, const PresenceMap& unindexed);

// Per field, the union of its value bitmaps, its numeric index's existence bitmap and its
// unindexed bitmap; a field known only from null values gets an empty bitmap. Deleted ids
// still in the indexes come back too: filters mask every answer with the live set.
PresenceMap rebuild_field_presence(const MetaStrIndex& str, const MetaNumIndex& num, const PresenceMap& unindexed);

}  // namespace quelvarn
