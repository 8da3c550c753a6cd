// The vacuum journal, the intent marker, the fault-injection hook and temporary cleanup.
#include "core/vacuum/journal.h"

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/json_value.h"
#include "core/persist/checkpoint.h"
#include "core/util/env.h"
#include "core/util/fs.h"
#include "core/util/utf8.h"

namespace quelvarn {

namespace {

// Each stage's name as stored in the journal and its name for the fault-injection variable.
struct StageNames {
    const char* json;
    const char* fault;
};
// Indexed by the VacuumStage value, so entries must follow the enum's order and count; decoding
// maps a matched index back to the enum the same way.
constexpr std::array<StageNames, 9> kStages = {{
    {"Preparing", "preparing"},
    {"ReplacingFiles", "replacing-files"},
    {"SlotsCompacted", "post-slot-compaction"},
    {"CommitIntentWritten", "post-intent-write"},
    {"FilesReplaced", "post-file-replace"},
    {"CommitReady", "commit-ready"},
    {"SnapshotTempWritten", "snapshot-temp-written"},
    {"SnapshotReplaced", "snapshot-replaced"},
    {"WalReset", "wal-reset"},
}};
constexpr const char* kIntentMagic = "quelvarn-vacuum-intent-v2";

Error invalid(std::string msg) { return Error::io(ErrorKind::InvalidData, std::move(msg)); }

// Removes `name` and syncs the directory; nothing to do when it cannot be looked at.
Status remove_synced(const std::string& dir, const char* name) {
    const std::string path = path_join(dir, name);
    struct stat st;
    // Any stat failure, not only a missing file, is taken as nothing to remove.
    if (::stat(path.c_str(), &st) != 0) return Status::ok();
    if (::unlink(path.c_str()) != 0) return Error::os(errno);
    // Syncing the directory makes the removal itself durable.
    return sync_parent_dir(path);
}

std::optional<uint64_t> member_u64(const JsonValue& v) {
    if (!v.is_number()) return std::nullopt;
    const auto n = v.as_integer();
    // Non-integral numbers fail as_integer; negatives and values above UINT64_MAX are rejected
    // before the narrowing cast, and the digit check below also turns away a sign, exponent or
    // decimal point on an integral value.
    if (!n || *n < 0 || *n > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
    // Only plain unsigned decimal digits are what the writer produces.
    for (char c : v.number_text()) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return static_cast<uint64_t>(*n);
}

}  // namespace

const char* vacuum_stage_name(VacuumStage s) { return kStages[static_cast<size_t>(s)].json; }
const char* vacuum_stage_fault_name(VacuumStage s) { return kStages[static_cast<size_t>(s)].fault; }

std::string encode_vacuum_journal(const VacuumJournal& j) {
    // Built by hand in a fixed member order with plain decimal numbers, exactly what member_u64
    // accepts back.
    std::string out = "{\"mode\":\"";
    out += j.mode == VacuumMode::InPlace ? "InPlace" : "Rewrite";
    out += "\",\"stage\":\"";
    out += vacuum_stage_name(j.stage);
    out += "\",\"created_at_epoch_ms\":" + std::to_string(j.created_at_epoch_ms);
    out += ",\"original_capacity\":" + std::to_string(j.original_capacity);
    out += ",\"desired_capacity\":" + std::to_string(j.desired_capacity) + "}";
    return out;
}

Result<VacuumJournal> decode_vacuum_journal(std::string_view text) {
    auto parsed = parse_json(text);
    // Parse errors keep the parser's message but are reported as InvalidData.
    if (!parsed.is_ok()) return invalid(parsed.error().message());
    const JsonValue& v = parsed.value();
    if (!v.is_object()) return invalid("vacuum journal is not a JSON object");
    VacuumJournal j;
    // Looks up one required member by name; members never asked for are not examined, so extra
    // ones pass.
    const auto need = [&](const char* name) -> Result<const JsonValue*> {
        const JsonValue* m = v.find(name);
        if (m == nullptr) return invalid(std::string("missing field `") + name + "`");
        return m;
    };
    QV_ASSIGN_OR_RETURN(const JsonValue* mode, need("mode"));
    // Mode and stage must be strings matching a name exactly, case included.
    if (mode->is_string() && mode->as_string() == "Rewrite") {
        j.mode = VacuumMode::Rewrite;
    } else if (mode->is_string() && mode->as_string() == "InPlace") {
        j.mode = VacuumMode::InPlace;
    } else {
        return invalid("unknown vacuum mode");
    }
    QV_ASSIGN_OR_RETURN(const JsonValue* stage, need("stage"));
    bool known = false;
    // With a non-string stage the condition fails at once, so it ends as unknown.
    for (size_t i = 0; i < kStages.size() && stage->is_string(); ++i) {
        if (stage->as_string() == kStages[i].json) {
            j.stage = static_cast<VacuumStage>(i);
            known = true;
        }
    }
    if (!known) return invalid("unknown vacuum stage");
    const std::array<std::pair<const char*, uint64_t*>, 3> numbers = {{
        {"created_at_epoch_ms", &j.created_at_epoch_ms},
        {"original_capacity", &j.original_capacity},
        {"desired_capacity", &j.desired_capacity},
    }};
    for (const auto& [name, field] : numbers) {
        QV_ASSIGN_OR_RETURN(const JsonValue* m, need(name));
        const auto n = member_u64(*m);
        if (!n) return invalid(std::string("invalid value for `") + name + "`");
        *field = *n;
    }
    return j;
}

Status save_vacuum_journal(const std::string& dir, const VacuumJournal& j) {
    return atomic_write_bytes(path_join(dir, kVacuumJournalName), encode_vacuum_journal(j));
}

Result<std::optional<VacuumJournal>> load_vacuum_journal(const std::string& dir) {
    const std::string path = path_join(dir, kVacuumJournalName);
    struct stat st;
    // A journal that is missing, or that stat cannot reach, reads as no vacuum in progress rather
    // than an error.
    if (::stat(path.c_str(), &st) != 0) return std::optional<VacuumJournal>();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::os(errno);
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked as the text grows, so an oversized file is rejected after little more than 1 MiB
        // has been read.
        if (text.size() > (uint64_t{1} << 20)) return invalid("vacuum journal is implausibly large");
    }
    QV_ASSIGN_OR_RETURN(VacuumJournal j, decode_vacuum_journal(text));
    return std::optional<VacuumJournal>(j);
}

Status clear_vacuum_journal(const std::string& dir) { return remove_synced(dir, kVacuumJournalName); }

Status write_vacuum_intent(const std::string& dir) {
    return atomic_write_bytes(path_join(dir, kVacuumIntentName), kIntentMagic);
}

Status clear_vacuum_intent(const std::string& dir) { return remove_synced(dir, kVacuumIntentName); }

Status write_vacuum_stage(const std::string& dir, VacuumJournal& j, VacuumStage stage) {
    // The journal is saved before the fault check, so an injected failure leaves the journal at
    // this stage, as a crash right after the write would.
    j.stage = stage;
    QV_TRY(save_vacuum_journal(dir, j));
    return maybe_vacuum_fail(stage);
}

Status maybe_vacuum_fail(VacuumStage stage) {
    const auto v = env_text(env::VACUUM_FAIL_STAGE);
    // With the variable unset nothing fails; how its value is compared is up to stage_matches.
    if (v && stage_matches(*v, vacuum_stage_fault_name(stage))) {
        return Error::io(ErrorKind::Interrupted,
                         std::string("Injected vacuum failpoint at ") + vacuum_stage_fault_name(stage));
    }
    return Status::ok();
}

Status cleanup_vacuum_temp_artifacts(const std::string& dir) {
    static const char* const kNamed[] = {"docs.bin.vac",       "ids.bin.vac",      "ids_offsets.bin.vac",
                                         "titles.bin.vac",     "titles_offsets.bin.vac", "metadata.bin.vac",
                                         "meta_offsets.bin.vac", kSnapshotTmpName,  kVacuumDummyName,
                                         "vacuum.tmp",         "vacuum.intent.tmp"};
    // Failures are ignored, since most of these names are usually absent.
    for (const char* name : kNamed) (void)::unlink(path_join(dir, name).c_str());
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Error::os(errno);
    std::vector<std::string> stray;
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // Only names ending in .vac are candidates; shorter names cannot carry the suffix.
        if (name == "." || name == ".." || name.size() < 4 || name.substr(name.size() - 4) != ".vac") continue;
        // Names that are not valid UTF-8 are left in place.
        if (!utf8_valid(name)) continue;
        stray.emplace_back(name);
    }
    // Saved before closedir can change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Error::os(err);
    // Files are removed only after the listing is closed, so the directory does not change while
    // it is read.
    for (const std::string& name : stray) {
        const std::string path = path_join(dir, name);
        // lstat does not follow symbolic links, so a link named *.vac is not regular here and
        // stays; a failed unlink is ignored like the others.
        struct stat st;
        // Only regular files: a directory of that name is someone else's.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
    }
    return Status::ok();
}

}  // namespace quelvarn
