// The three searches of a store over one pinned snapshot:
//  - `do_search`: word matching with title/body boosts, fuzzy matching, quoted phrases and a
//    phrase bonus for the head of the list;
//  - `do_search_bm25`: BM25 over the query's words (quoted phrases act as filters);
//  - `do_search_query`: the boolean query language, ranked by BM25 over its score leaves.
// Each takes the writer's index behind its lock (document text is read through it, and the
// fallback engines score from it) and the pinned snapshot, and returns the page of result
// rows. Handle methods and read transactions share these routines; locking across processes
// and pinning happen one level up.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/index/core_index.h"
#include "core/json/json_value.h"
#include "core/mvcc/snapshot.h"
#include "core/search/bm25.h"
#include "core/util/error.h"

namespace quelvarn {

// The writer's index and its lock, as searches see them: read under the shared lock only.
struct CoreRef {
    std::shared_mutex& lock;
    const CoreIndex& index;
};

// One hit as returned to Python: (id, score, title, metadata_json, content, highlight).
struct ResultRow {
    std::string id;
    float score = 0.0f;
    std::string title;
    std::string metadata;
    std::optional<std::string> content;
    std::optional<std::string> highlight;
};

// Arguments shared by the three searches; each search reads the ones it has.
struct SearchArgs {
    std::string query;
    const JsonValue* filter = nullptr;  // parsed and validated, or none
    uint64_t limit = 10;
    std::optional<uint64_t> page;
    std::optional<uint64_t> page_size;
    bool return_content = false;
    bool highlight = false;
    uint64_t highlight_window = 30;
    std::optional<uint64_t> max_result_bytes;
    bool match_any = false;        // search, search_bm25
    uint32_t fuzzy_dist = 0;       // search
    float title_boost = 1.0f;      // search, search_query
    float body_boost = 1.0f;       // search, search_query
    std::optional<std::string> default_operator;  // search_query
};

// How many ranked entries a request needs (cap) and which of them it returns.
struct Paging {
    uint64_t cap = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
    bool nothing = false;  // page_size 0: answer an empty list without searching
};
Paging paging_from(uint64_t limit, std::optional<uint64_t> page, std::optional<uint64_t> page_size);

// Converts a boost to 32-bit float; not finite after conversion is a ValueError.
Result<float> search_boost(double value);

Result<std::vector<ResultRow>> do_search(CoreRef core, const Snapshot& snap, const SearchArgs& args);
Result<std::vector<ResultRow>> do_search_bm25(CoreRef core, const Snapshot& snap, const SearchArgs& args);
Result<std::vector<ResultRow>> do_search_query(CoreRef core, const Snapshot& snap, const SearchArgs& args);

// The scored pairs of the BM25 search before phrase filtering, selection and assembly, from
// the engine the snapshot calls for (exposed so tests can compare the engines). With
// `only_top`, an engine may return just the best `cap` pairs, in result order.
enum class EngineChoice { Auto, Snapshot, Core };
Result<std::vector<ScorePair>> bm25_scored(CoreRef core, const Snapshot& snap, const SearchArgs& args,
                                           uint64_t cap, EngineChoice engine, bool only_top = false);
Result<std::vector<ScorePair>> query_scored(CoreRef core, const Snapshot& snap, const SearchArgs& args,
                                            uint64_t cap, EngineChoice engine);

}  // namespace quelvarn
