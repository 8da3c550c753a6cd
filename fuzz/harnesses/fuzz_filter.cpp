// The filter language: any text is parsed and validated; a filter that validates is evaluated
// on a small index, on the writer's index and on a pinned snapshot, which must agree, with
// and without a candidate set, and every answer must be live documents among the candidates.
#include "fuzz_common.h"

#include "core/filter/filter.h"
#include "core/filter/filter_eval.h"

using namespace quelvarn;

namespace {

qvfuzz::SmallIndex* small = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    small = qvfuzz::open_small_index();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = parse_filter(qvfuzz::as_text(data, size));
    if (!f.is_ok()) return 0;
    const JsonValue& filter = f.value();
    QV_FUZZ_CHECK(validate_filter(filter).is_ok(), "a parsed filter does not validate");
    (void)is_expensive_filter(filter);

    const CoreIndex& core = *small->core;
    const ReadView view(*small->snap);
    const Roaring live = small->snap->live();
    QV_FUZZ_CHECK(live == core.valid, "fixture: the snapshot does not show the writer's live set");

    const Roaring writer = evaluate_filter(core, filter);
    const Roaring reader = evaluate_filter(view, filter);
    QV_FUZZ_CHECK(writer == reader, "writer and snapshot answer a filter differently");
    QV_FUZZ_CHECK(writer.isSubset(live), "a filter matched a document that is not live");

    // Candidates: every other id, including ids that are deleted or were never assigned.
    Roaring candidates;
    for (uint32_t id = 0; id < core.doc_count() + 2; id += 2) candidates.add(id);
    const Roaring w2 = evaluate_filter(core, filter, &candidates);
    const Roaring r2 = evaluate_filter(view, filter, &candidates);
    QV_FUZZ_CHECK(w2 == r2, "writer and snapshot answer a filter differently over candidates");
    QV_FUZZ_CHECK(w2 == (writer & candidates), "candidates changed the answer beyond restricting it");
    return 0;
}
