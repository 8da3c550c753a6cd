// Opening, sizing, growth, record access and offset-table rebuild of the document store.
#include "core/index/doc_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/util/env.h"
#include "core/util/utf8.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace quelvarn {

const std::array<const char*, kDataFileCount> kDataFileNames = {
    "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
    "titles_offsets.bin", "meta_offsets.bin", "metadata.bin",
};

// ---------------------------------------------------------------------------------------------
// Mapping

Mapping::~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, len_);
}

Result<Mapping> Mapping::map(int fd, uint64_t len, bool writable) {
    Mapping m;
    if (len == 0) return m;
    if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error::io(ErrorKind::InvalidInput, "memory map length overflows isize");
    }
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return Error::os(errno);
    // Records are fetched by id in no particular order; readahead would only waste cache.
    ::madvise(p, len, MADV_RANDOM);
    m.addr_ = p;
    m.len_ = len;
    return m;
}

void Mapping::prefault_write(uint64_t at, uint64_t len) {
    constexpr uint64_t kPage = 4096;
    constexpr uint64_t kAhead = uint64_t{1} << 20;
    const uint64_t end = at + len;
    if (addr_ == nullptr || end <= populated_) return;
    const uint64_t from = std::max(populated_, at & ~(kPage - 1));
    // Whole pages inside the file only: a page past its end cannot be made present.
    const uint64_t to = std::min(len_, end + kAhead) & ~(kPage - 1);
    if (to <= from) return;
#ifdef MADV_POPULATE_WRITE
    if (::madvise(static_cast<char*>(addr_) + from, to - from, MADV_POPULATE_WRITE) != 0) {
        populated_ = UINT64_MAX;  // not supported here, or refused: stop asking
        return;
    }
    populated_ = to;
#else
    populated_ = UINT64_MAX;
#endif
}

Status Mapping::sync() const {
    if (addr_ == nullptr) return Status::ok();
    if (::msync(addr_, len_, MS_SYNC) != 0) return Error::os(errno);
    return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Prewarm

// Large data files are read into memory (and locked there) through the store's own mappings
// on a background thread, so the open need not wait for gigabytes to be read. A mapping the
// thread may still be working on is never unmapped under it: a remap or the store's end hands
// it to this state instead, which lets it go once the thread is done.
struct DocStore::Prewarm {
    std::mutex mu;
    bool done = false;
    std::vector<Mapping> retired;

    Prewarm() { retired.reserve(2 * kDataFileCount); }  // a store's end retires seven at once

    // Keeps `m` mapped until the thread is done with it.
    void retire(Mapping& m) {
        std::lock_guard<std::mutex> g(mu);
        if (!done) retired.push_back(std::move(m));
    }
};

std::shared_ptr<DocStore::Prewarm> DocStore::start_prewarm(std::vector<PrewarmJob> jobs) {
    auto state = std::make_shared<Prewarm>();
    auto work = [state, jobs = std::move(jobs)] {
        for (const PrewarmJob& job : jobs) {
            // Failures cost only page faults later.
            if (::madvise(job.addr, job.len, MADV_POPULATE_READ) != 0) ::madvise(job.addr, job.len, MADV_WILLNEED);
            if (job.lock) ::mlock(job.addr, job.len);
        }
        std::vector<Mapping> retired;
        {
            std::lock_guard<std::mutex> g(state->mu);
            state->done = true;
            retired.swap(state->retired);
        }  // unmapped here, outside the lock
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        work();  // no thread to be had: warm up before the open returns, as before
    }
    return state;
}

DocStore::~DocStore() {
    if (!prewarm_) return;
    for (Mapping& m : maps_) prewarm_->retire(m);
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

Status set_len(int fd, uint64_t len) {
    while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    return Status::ok();
}

uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // the files are little-endian, as is every supported machine
    return v;
}

uint64_t load_u64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

Result<DocStore> DocStore::open(const std::string& dir, bool read_only) {
    DocStore s;
    s.dir_ = dir;
    s.read_only = read_only;

    std::array<uint64_t, kDataFileCount> lens{};
    for (int f = 0; f < kDataFileCount; ++f) {
        const std::string path = path_join(dir, kDataFileNames[f]);
        const int flags = read_only ? (O_RDONLY | O_CLOEXEC) : (O_RDWR | O_CREAT | O_CLOEXEC);
        const int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0) return Error::os(errno);  // earlier descriptors close with `s`
        s.fds_[f].reset(fd);
    }
    for (int f = 0; f < kDataFileCount; ++f) {
        QV_ASSIGN_OR_RETURN(lens[f], fd_len(s.fds_[f].get()));
    }

    const std::array<DataFile, 3> offset_files = {kIdsOffsets, kTitlesOffsets, kMetaOffsets};
    if (!read_only) {
        // A crash can leave the three tables of different lengths or with a partly written
        // last slot; cut that slot and zero-extend the shorter tables so all agree.
        const uint64_t a = lens[kIdsOffsets], b = lens[kTitlesOffsets], c = lens[kMetaOffsets];
        if (!(a == b && b == c && a % 8 == 0)) {
            const uint64_t target = std::max({a / 8 * 8, b / 8 * 8, c / 8 * 8});
            for (DataFile f : offset_files) {
                QV_TRY(set_len(s.fds_[f].get(), target));
                lens[f] = target;
            }
        }
    }

    s.offset_slots = std::max<uint64_t>(lens[kIdsOffsets] / 8, kMinOffsetSlots);

    if (!read_only) {
        const auto prealloc = [&](DataFile f, uint64_t min_len) -> Status {
            if (lens[f] >= min_len) return Status::ok();
            QV_TRY(set_len(s.fds_[f].get(), min_len));
            lens[f] = min_len;
            return Status::ok();
        };
        QV_TRY(prealloc(kDocs, kDocsPrealloc));
        QV_TRY(prealloc(kIds, kSidePrealloc));
        QV_TRY(prealloc(kTitles, kSidePrealloc));
        QV_TRY(prealloc(kMetadata, kSidePrealloc));
        for (DataFile f : offset_files) QV_TRY(prealloc(f, s.offset_slots * 8));
    }

    // The lengths before preallocation decide what is worth prewarming: a fresh store's
    // zero-filled reserve is not.
    std::array<uint64_t, kDataFileCount> open_lens{};
    for (int f = 0; f < kDataFileCount; ++f) {
        QV_ASSIGN_OR_RETURN(open_lens[f], fd_len(s.fds_[f].get()));
        QV_ASSIGN_OR_RETURN(s.maps_[f], Mapping::map(s.fds_[f].get(), open_lens[f], !read_only));
    }

    if (!read_only && !env_bool(env::DISABLE_AUTO_PREWARM, false)) {
        const uint64_t threshold = env_usize(env::AUTO_PREWARM_THRESHOLD_BYTES, 268435456);
        const bool lock = !env_bool(env::DISABLE_MLOCK, false);
        uint64_t budget = env_u64(env::MLOCK_MAX_BYTES, default_mlock_budget_bytes());
        std::vector<PrewarmJob> jobs;
        for (DataFile f : {kDocs, kIds, kTitles, kMetadata}) {
            const uint64_t len = s.maps_[f].size();
            if (lens[f] < threshold || len == 0) continue;
            // The budget is charged even when locking later fails, so one refused file cannot
            // make a later one exceed the intended ceiling.
            const bool lock_it = lock && budget >= lens[f];
            if (lock_it) budget -= lens[f];
            jobs.push_back(PrewarmJob{s.maps_[f].data(), len, lock_it});
        }
        if (!jobs.empty()) s.prewarm_ = start_prewarm(std::move(jobs));
    }

    s.capacity_growth = std::max(env_f64(env::CAPACITY_GROWTH, 1.5), 1.05);
    if (std::isnan(s.capacity_growth)) s.capacity_growth = 1.5;
    s.reverse_reuse_max_capacity = env_usize(env::REVERSE_REUSE_MAX_CAPACITY, 1000000);
    s.doc_offsets.reserve(s.offset_slots);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Reading

const ReplayedDoc* DocStore::replayed(uint32_t id) const {
    if (!read_only || replayed_docs.empty()) return nullptr;
    auto it = replayed_docs.find(id);
    return it == replayed_docs.end() ? nullptr : &it->second;
}

std::string DocStore::get_document(uint32_t id) const { return read_document(id).value_or(std::string()); }

std::optional<std::string_view> DocStore::locate_document(uint32_t id) const {
    if (id >= doc_offsets.size()) return std::nullopt;
    const Mapping& m = maps_[kDocs];
    const uint64_t off = doc_offsets[id];
    if (off > m.size() || m.size() - off < 4) return std::nullopt;
    const uint32_t len = load_u32(m.data() + off);
    if (len > kMaxDocRecordLen || off + 4 + len > m.size()) return std::nullopt;
    return std::string_view(m.data() + off + 4, len);
}

uint64_t DocStore::document_len(uint32_t id) const {
    if (const ReplayedDoc* r = replayed(id)) return r->content.size();
    const auto rec = locate_document(id);
    return rec ? rec->size() : 0;
}

std::optional<std::string_view> DocStore::locate_side_record(uint32_t id, DataFile offsets, DataFile blob,
                                                             uint64_t tracked_end) const {
    // Slots past the last assigned id are zero-filled reserve; slot value 0 would otherwise
    // hand out the first document's record for an id that was never assigned.
    if (id >= doc_offsets.size()) return std::nullopt;
    const Mapping& om = maps_[offsets];
    if (static_cast<uint64_t>(id) * 8 + 8 > om.size()) return std::nullopt;
    const uint64_t off = load_u64(om.data() + static_cast<uint64_t>(id) * 8);
    if (off >= tracked_end) return std::nullopt;
    const Mapping& bm = maps_[blob];
    if (off > bm.size() || bm.size() - off < 4) return std::nullopt;
    const uint32_t len = load_u32(bm.data() + off);
    if (len > kMaxSideRecordLen) return std::nullopt;
    // An empty title or metadata record means "none"; only ids may legitimately be empty.
    if (blob != kIds && len == 0) return std::nullopt;
    if (off + 4 + len > bm.size()) return std::nullopt;
    return std::string_view(bm.data() + off + 4, len);
}

std::optional<std::string> DocStore::read_side_record(uint32_t id, DataFile offsets, DataFile blob,
                                                      uint64_t tracked_end) const {
    auto rec = locate_side_record(id, offsets, blob, tracked_end);
    if (!rec) return std::nullopt;
    return utf8_lossy(*rec);
}

std::array<uint64_t, 4> DocStore::result_field_lengths(uint32_t id, bool include_content) const {
    if (const ReplayedDoc* r = replayed(id)) {
        return {r->external_id.size(), r->title.size(), r->metadata.empty() ? 2 : r->metadata.size(),
                include_content ? r->content.size() : 0};
    }
    auto len_of = [&](DataFile offsets, DataFile blob, uint64_t end) -> uint64_t {
        auto rec = locate_side_record(id, offsets, blob, end);
        return rec ? rec->size() : 0;
    };
    const uint64_t meta = len_of(kMetaOffsets, kMetadata, meta_end);
    return {len_of(kIdsOffsets, kIds, ids_end), len_of(kTitlesOffsets, kTitles, titles_end), meta == 0 ? 2 : meta,
            include_content ? document_len(id) : 0};
}

std::optional<std::string> DocStore::read_document(uint32_t id) const {
    if (const ReplayedDoc* r = replayed(id)) return r->content;
    const auto rec = locate_document(id);
    if (!rec) return std::nullopt;
    return utf8_lossy(*rec);
}

std::string DocStore::get_metadata_or_empty_object(uint32_t id) const {
    std::string m = get_metadata(id);
    if (m.empty()) m = "{}";
    return m;
}

std::string DocStore::get_external_id(uint32_t id) const {
    if (const ReplayedDoc* r = replayed(id)) return r->external_id;
    return read_side_record(id, kIdsOffsets, kIds, ids_end).value_or(std::string());
}

std::string DocStore::get_title(uint32_t id) const {
    if (const ReplayedDoc* r = replayed(id)) return r->title;
    return read_side_record(id, kTitlesOffsets, kTitles, titles_end).value_or(std::string());
}

std::string DocStore::get_metadata(uint32_t id) const {
    if (const ReplayedDoc* r = replayed(id)) return r->metadata;
    return read_side_record(id, kMetaOffsets, kMetadata, meta_end).value_or(std::string());
}

std::optional<uint32_t> DocStore::lookup_ext_id(std::string_view external_id) const {
    auto it = ext_to_int.find(fnv1a64(external_id));
    if (it == ext_to_int.end()) return std::nullopt;
    // The hash is only a hint: a 64-bit collision must never alias two documents.
    if (get_external_id(it->second) != external_id) return std::nullopt;
    return it->second;
}

bool DocStore::ext_id_present(std::string_view external_id) const {
    return lookup_ext_id(external_id).has_value();
}

// ---------------------------------------------------------------------------------------------
// Growth

Status DocStore::resize_and_remap(DataFile f, uint64_t new_len) {
    QV_TRY(set_len(fds_[f].get(), new_len));
    QV_ASSIGN_OR_RETURN(Mapping fresh, Mapping::map(fds_[f].get(), new_len, true));
    if (prewarm_) prewarm_->retire(maps_[f]);
    maps_[f] = std::move(fresh);
    return Status::ok();
}

Status DocStore::ensure_capacity(uint64_t slots_needed) {
    if (read_only || slots_needed < offset_slots) return Status::ok();
    const double grown = std::ceil(static_cast<double>(offset_slots) * capacity_growth);
    const uint64_t by_factor = grown >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(grown);
    const auto sat_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const uint64_t cap = std::max({by_factor, sat_add(offset_slots, kSlotGrowthFloor),
                                   sat_add(slots_needed, kSlotGrowthFloor)});
    if (cap >= (uint64_t{1} << 61)) {
        return Error::io(ErrorKind::InvalidData, "offset slot count overflow");
    }
    // A peer handle of this store may have grown the tables further: never cut them.
    uint64_t longest = cap;
    for (DataFile f : {kIdsOffsets, kTitlesOffsets, kMetaOffsets}) {
        QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(fds_[f].get()));
        longest = std::max(longest, len / 8);
    }
    for (DataFile f : {kIdsOffsets, kTitlesOffsets, kMetaOffsets}) {
        QV_TRY(maps_[f].sync());
        QV_TRY(resize_and_remap(f, longest * 8));
    }
    offset_slots = longest;
    return Status::ok();
}

Status DocStore::grow_blob(DataFile f, uint64_t end, uint64_t need, uint64_t step) {
    if (read_only) return Status::ok();
    const uint64_t mapped = maps_[f].size();
    if (end + need < mapped) return Status::ok();
    QV_TRY(maps_[f].sync());
    QV_ASSIGN_OR_RETURN(uint64_t file_len, fd_len(fds_[f].get()));
    const uint64_t grow = std::max(2 * need, step);
    // Extend from whichever is larger, the file or the mapping, so the new length always
    // covers end + need even if something else shortened the file.
    const uint64_t base = std::max(file_len, mapped);
    return resize_and_remap(f, std::max(base + grow, end + need + 1));
}

Status DocStore::ensure_docs_capacity(uint64_t need) { return grow_blob(kDocs, docs_end, need, kDocsPrealloc); }
Status DocStore::ensure_ids_capacity(uint64_t need) { return grow_blob(kIds, ids_end, need, kSidePrealloc); }
Status DocStore::ensure_titles_capacity(uint64_t need) { return grow_blob(kTitles, titles_end, need, kSidePrealloc); }
Status DocStore::ensure_meta_capacity(uint64_t need) { return grow_blob(kMetadata, meta_end, need, kSidePrealloc); }

// ---------------------------------------------------------------------------------------------
// Appending

void DocStore::write_record(DataFile blob, uint64_t at, std::string_view bytes) {
    const auto len = static_cast<uint32_t>(bytes.size());
    char* p = maps_[blob].data() + at;
    std::memcpy(p, &len, 4);
    if (!bytes.empty()) std::memcpy(p + 4, bytes.data(), bytes.size());
}

void DocStore::write_slot(DataFile offsets, uint32_t id, uint64_t value) {
    std::memcpy(maps_[offsets].data() + static_cast<uint64_t>(id) * 8, &value, 8);
}

Result<std::vector<uint32_t>> DocStore::forget_cut_records(DataFile blob) {
    const DataFile offsets = blob == kIds ? kIdsOffsets : blob == kTitles ? kTitlesOffsets : kMetaOffsets;
    uint64_t& end = blob == kIds ? ids_end : blob == kTitles ? titles_end : meta_end;
    std::vector<uint32_t> lost;
    if (read_only) return lost;
    const uint64_t n = doc_offsets.size();
    const Mapping& om = maps_[offsets];
    for (uint64_t id = 0; id < n && id * 8 + 8 <= om.size(); ++id) {
        const uint64_t off = load_u64(om.data() + id * 8);
        const Mapping& bm = maps_[blob];
        bool whole = off < end && end - off >= 4 && off + 4 <= bm.size();
        if (whole) whole = end - off - 4 >= load_u32(bm.data() + off);
        if (!whole) lost.push_back(static_cast<uint32_t>(id));
    }
    if (lost.empty()) return lost;
    QV_TRY(ensure_capacity(n));
    const auto grow = [&]() -> Status {
        const uint64_t need = uint64_t{4} * lost.size();
        return blob == kIds ? ensure_ids_capacity(need) : blob == kTitles ? ensure_titles_capacity(need)
                                                                          : ensure_meta_capacity(need);
    };
    QV_TRY(grow());
    for (uint32_t id : lost) {
        write_record(blob, end, std::string_view());
        write_slot(offsets, id, end);
        end += 4;
    }
    return lost;
}

Result<uint32_t> DocStore::append_document(std::string_view external_id, std::string_view content,
                                           std::string_view title, std::string_view metadata) {
    if (doc_offsets.size() >= UINT32_MAX) {
        return Error::io(ErrorKind::InvalidData, "internal id space exhausted; vacuum the store");
    }
    const auto id = static_cast<uint32_t>(doc_offsets.size());
    // Grow everything first: a failure here must leave no tracked end moved.
    QV_TRY(ensure_capacity(uint64_t{id} + 1));
    QV_TRY(ensure_docs_capacity(content.size() + 4));
    QV_TRY(ensure_ids_capacity(external_id.size() + 4));
    QV_TRY(ensure_titles_capacity(title.size() + 4));
    QV_TRY(ensure_meta_capacity(metadata.size() + 4));
    if (!read_only) {
        maps_[kDocs].prefault_write(docs_end, 4 + content.size());
        write_record(kIds, ids_end, external_id);
        write_slot(kIdsOffsets, id, ids_end);
        write_record(kTitles, titles_end, title);
        write_slot(kTitlesOffsets, id, titles_end);
        write_record(kMetadata, meta_end, metadata);
        write_slot(kMetaOffsets, id, meta_end);
        write_record(kDocs, docs_end, content);
    } else {
        replayed_docs[id] = ReplayedDoc{std::string(external_id), std::string(title),
                                        std::string(metadata), std::string(content)};
    }
    ids_end += 4 + external_id.size();
    titles_end += 4 + title.size();
    meta_end += 4 + metadata.size();
    doc_offsets.push_back(docs_end);
    docs_end += 4 + content.size();
    if (!read_only && docs_end - docs_writeback_ >= kWritebackStep) start_writeback();
    return id;
}

void DocStore::start_writeback() {
    // Bodies are appended and never written again, so the pages behind the end can go to disk
    // now, while the writer is busy with other work, instead of all at once when a checkpoint
    // syncs them. Only asks the kernel to start; durability still comes from that sync.
    constexpr uint64_t kPage = 4096;
    const uint64_t to = docs_end & ~(kPage - 1);
    if (to > docs_writeback_) {
        (void)::sync_file_range(fds_[kDocs].get(), static_cast<off_t>(docs_writeback_),
                                static_cast<off_t>(to - docs_writeback_), SYNC_FILE_RANGE_WRITE);
    }
    docs_writeback_ = to;
}

bool DocStore::metadata_tail_untouched() const {
    if (read_only) return true;
    char buf[4] = {0, 0, 0, 0};
    // The shared map shows a peer's writes as soon as they are made; only past its end (a
    // peer may have grown the file) must the descriptor be asked.
    const Mapping& m = maps_[kMetadata];
    if (meta_end <= m.size() && m.size() - meta_end >= sizeof buf) {
        std::memcpy(buf, m.data() + meta_end, sizeof buf);
        return load_u32(buf) == 0;
    }
    ssize_t n;
    do {
        n = ::pread(fds_[kMetadata].get(), buf, sizeof buf, static_cast<off_t>(meta_end));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return true;  // at or past the end of the file: nothing written there
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reserve

namespace {

// Zeroes every 64 KiB chunk of [from, to) in `fd` that holds a nonzero byte. Holes are
// skipped where the file system reports them; elsewhere everything is read.
Status zero_nonzero_chunks(int fd, uint64_t from, uint64_t to) {
    constexpr uint64_t kChunk = 65536;
    std::vector<char> buf;
    uint64_t pos = from;
    while (pos < to) {
        uint64_t data = pos, data_end = to;
        const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (d < 0) {
            if (errno == ENXIO) return Status::ok();  // nothing but a hole up to the end
            if (errno != EINVAL && errno != EOPNOTSUPP) return Error::os(errno);
        } else {
            data = static_cast<uint64_t>(d);
            const off_t h = ::lseek(fd, d, SEEK_HOLE);
            if (h >= 0) data_end = std::min<uint64_t>(to, static_cast<uint64_t>(h));
        }
        if (data >= to) return Status::ok();
        if (buf.empty()) buf.resize(kChunk);
        for (uint64_t at = data; at < data_end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, data_end - at));
            size_t got = 0;
            while (got < n) {
                const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return Error::os(errno);
                if (r == 0) return Status::ok();  // the file ends here
                got += static_cast<size_t>(r);
            }
            if (std::any_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), [](char c) { return c != 0; })) {
                std::fill(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), 0);
                for (size_t put = 0; put < n;) {
                    const ssize_t w = ::pwrite(fd, buf.data() + put, n - put, static_cast<off_t>(at + put));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return Error::os(errno);
                    if (w == 0) return Error::io(ErrorKind::WriteZero, "failed to clear the reserve past the data");
                    put += static_cast<size_t>(w);
                }
            }
            at += n;
        }
        pos = data_end;
    }
    return Status::ok();
}

}  // namespace

Status DocStore::clear_past_ends() {
    if (read_only) return Status::ok();
    const uint64_t slots_end = uint64_t{next_id()} * 8;
    const std::array<std::pair<DataFile, uint64_t>, kDataFileCount> ends = {{
        {kDocs, docs_end},
        {kIds, ids_end},
        {kIdsOffsets, slots_end},
        {kTitles, titles_end},
        {kTitlesOffsets, slots_end},
        {kMetaOffsets, slots_end},
        {kMetadata, meta_end},
    }};
    for (const auto& [f, end] : ends) {
        QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(fds_[f].get()));
        if (end < len) QV_TRY(zero_nonzero_chunks(fds_[f].get(), end, len));
    }
    return Status::ok();
}

Status DocStore::sync_all() const {
    if (read_only) return Status::ok();
    for (int f = 0; f < kDataFileCount; ++f) {
        QV_TRY(maps_[f].sync());
        QV_TRY(fdatasync_fd(fds_[f].get()));
    }
    return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Rebuilds

Status DocStore::rebuild_one_table(const char* name, DataFile blob, DataFile offsets, uint64_t tracked_end) {
    const Mapping& bm = maps_[blob];
    const uint64_t n = doc_offsets.size();
    const uint64_t cap = maps_[offsets].size() / 8;
    const std::string nm(name);
    const auto bad = [](std::string msg) { return Error::io(ErrorKind::InvalidData, std::move(msg)); };
    if (tracked_end > bm.size()) {
        return bad(nm + "_offsets rebuild: tracked blob length " + std::to_string(tracked_end) +
                   " exceeds mapping " + std::to_string(bm.size()));
    }
    uint64_t off = 0, i = 0;
    while (off < tracked_end) {
        if (i == n) return bad(nm + "_offsets rebuild: more records than the " + std::to_string(n) + " internal ids");
        if (i == cap) {
            return bad(nm + "_offsets rebuild: record " + std::to_string(i) + " exceeds offset capacity " +
                       std::to_string(cap));
        }
        if (off + 4 > tracked_end) {
            return bad(nm + "_offsets rebuild: truncated length prefix at byte " + std::to_string(off));
        }
        const uint64_t len = load_u32(bm.data() + off);
        const uint64_t end = off + 4 + len;  // cannot overflow: off < tracked_end <= isize max
        if (end < off) return bad(nm + "_offsets rebuild: record length overflow");
        if (end > tracked_end) {
            return bad(nm + "_offsets rebuild: record at byte " + std::to_string(off) + " runs past blob length " +
                       std::to_string(tracked_end));
        }
        write_slot(offsets, static_cast<uint32_t>(i), off);
        ++i;
        off = end;
    }
    if (i != n || off != tracked_end) {
        return bad(nm + "_offsets rebuild: found " + std::to_string(i) + " records (" + std::to_string(off) +
                   " bytes), expected " + std::to_string(n) + " records / " + std::to_string(tracked_end) + " bytes");
    }
    return maps_[offsets].sync();
}

Status DocStore::rebuild_offset_tables() {
    if (read_only) {
        return Error::io(ErrorKind::PermissionDenied, "offset tables cannot be rebuilt through a read-only handle");
    }
    QV_TRY(rebuild_one_table("ids", kIds, kIdsOffsets, ids_end));
    QV_TRY(rebuild_one_table("titles", kTitles, kTitlesOffsets, titles_end));
    return rebuild_one_table("metadata", kMetadata, kMetaOffsets, meta_end);
}

void DocStore::rebuild_ext_to_int(const Roaring& valid) {
    absl::flat_hash_map<uint64_t, uint32_t> fresh;
    fresh.reserve(valid.cardinality());
    for (uint32_t id : valid) {
        // An id whose record cannot be read is left out: it could never be confirmed anyway.
        std::optional<std::string> ext;
        if (const ReplayedDoc* r = replayed(id)) {
            ext = r->external_id;
        } else {
            ext = read_side_record(id, kIdsOffsets, kIds, ids_end);
        }
        if (!ext) continue;
        fresh[fnv1a64(*ext)] = id;
    }
    ext_to_int = std::move(fresh);
}

}  // namespace quelvarn
