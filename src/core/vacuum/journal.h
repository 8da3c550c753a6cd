// How far a vacuum got, on disk, so that a crash at any moment is recovered to exactly the old
// store or the compacted one:
//  - vacuum.journal: compact JSON naming the last stage reached; before ReplacingFiles (the
//    commit point) the old store stands, from it on the compacted one;
//  - vacuum.intent.v2: present from the install of the compacted index until the end.
// Every stage write is followed by a fault-injection check (QUELVARN_VACUUM_FAIL_STAGE), so
// a test can stop a vacuum right after any stage, leaving what a crash there would leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace quelvarn {

enum class VacuumStage : uint8_t {
    Preparing = 0,
    ReplacingFiles,
    SlotsCompacted,
    CommitIntentWritten,
    FilesReplaced,
    CommitReady,
    SnapshotTempWritten,
    SnapshotReplaced,
    WalReset,
};

enum class VacuumMode : uint8_t { Rewrite = 0, InPlace };

struct VacuumJournal {
    VacuumMode mode = VacuumMode::Rewrite;
    VacuumStage stage = VacuumStage::Preparing;
    uint64_t created_at_epoch_ms = 0;
    uint64_t original_capacity = 0;
    uint64_t desired_capacity = 0;
};

inline constexpr const char* kVacuumIntentName = "vacuum.intent.v2";
inline constexpr const char* kVacuumOldIntentName = "vacuum.intent";
inline constexpr const char* kVacuumDummyName = "vacuum_dummy.tmp";
inline constexpr const char* kSnapshotVacName = "snapshot.bin.vac";

// The JSON name of a stage ("ReplacingFiles") and its fault-injection name ("replacing-files").
const char* vacuum_stage_name(VacuumStage s);
const char* vacuum_stage_fault_name(VacuumStage s);
// Whether the compacted store is authoritative once this stage is recorded.
inline bool vacuum_committed(VacuumStage s) { return s != VacuumStage::Preparing; }

std::string encode_vacuum_journal(const VacuumJournal& j);
// Members in any order, unknown ones skipped, all five required; InvalidData otherwise.
Result<VacuumJournal> decode_vacuum_journal(std::string_view text);

Status save_vacuum_journal(const std::string& dir, const VacuumJournal& j);
// Nothing when there is no journal (or it cannot even be looked at).
Result<std::optional<VacuumJournal>> load_vacuum_journal(const std::string& dir);
Status clear_vacuum_journal(const std::string& dir);
Status write_vacuum_intent(const std::string& dir);
Status clear_vacuum_intent(const std::string& dir);
// Records `stage` in `j`, saves it, then runs the fault-injection check for it.
Status write_vacuum_stage(const std::string& dir, VacuumJournal& j, VacuumStage stage);
// An Interrupted error "Injected vacuum failpoint at {name}" when QUELVARN_VACUUM_FAIL_STAGE
// names this stage.
Status maybe_vacuum_fail(VacuumStage stage);
// Removes the compacted files, the snapshot temporary, the placeholder and the temporaries of
// the journal writes, and any other regular *.vac file; removal failures are ignored.
Status cleanup_vacuum_temp_artifacts(const std::string& dir);

}  // namespace quelvarn
