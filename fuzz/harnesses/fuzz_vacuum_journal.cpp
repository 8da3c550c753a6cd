// vacuum.journal: any text either decodes to a journal or is refused; a decoded journal must
// encode to text that decodes to the same journal.
#include "fuzz_common.h"

#include "core/vacuum/journal.h"

using namespace quelvarn;

namespace {

bool same(const VacuumJournal& a, const VacuumJournal& b) {
    return a.mode == b.mode && a.stage == b.stage && a.created_at_epoch_ms == b.created_at_epoch_ms &&
           a.original_capacity == b.original_capacity && a.desired_capacity == b.desired_capacity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto j = decode_vacuum_journal(qvfuzz::as_text(data, size));
    if (!j.is_ok()) return 0;
    (void)vacuum_stage_name(j.value().stage);
    (void)vacuum_stage_fault_name(j.value().stage);
    auto back = decode_vacuum_journal(encode_vacuum_journal(j.value()));
    QV_FUZZ_CHECK(back.is_ok(), "an encoded journal does not decode");
    QV_FUZZ_CHECK(same(back.value(), j.value()), "journal round trip changed it");
    return 0;
}
