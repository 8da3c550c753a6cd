// Fold decision, publish, fold and deferred reclamation.
#include "core/mvcc/publish.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "core/index/block_bitmap.h"
#include "core/util/env.h"
#include "core/util/thread_name.h"

namespace quelvarn {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_us(Clock::time_point t0) {
    const auto now = Clock::now();
    if (now < t0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count());
}

// Folds of fewer terms than this run on one thread (a thread costs some tens of microseconds).
constexpr size_t kSideBySideFoldTerms = 2048;

uint64_t fold_threshold(uint64_t n) {
    return std::max<uint64_t>(256, static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(n)))));
}

uint64_t saturating_product(uint64_t a, double b) {
    const double p = static_cast<double>(a) * b;
    if (!(p > 0)) return 0;
    if (p >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(p);
}

// Swaps `next` in and hands back what was current.
std::shared_ptr<const Snapshot> swap_current(PublishState& st, std::shared_ptr<const Snapshot> next) {
    return st.current->exchange(std::move(next), std::memory_order_acq_rel);
}

// Builds and installs a snapshot of the current base with a copy of the writer's delta, which
// shares the writer's postings log up to the ids inserted so far. Called with the index at
// least read-locked.
void publish(const CoreIndex& core, PublishState& st) {
    const auto t0 = Clock::now();
    std::shared_ptr<const Snapshot> cur = st.current->load(std::memory_order_acquire);
    auto snap = std::make_shared<Snapshot>();
    snap->base = cur->base;
    auto delta = std::make_shared<Delta>(core.delta);
    delta->log = core.delta_postings;
    delta->log_end = core.doc_count();
    delta->log_tf = core.tf_enabled;
    snap->delta = std::move(delta);
    cur.reset();
    swap_current(st, std::move(snap)).reset();  // released right away
    st.publish_cost_since_fold_us->fetch_add(elapsed_us(t0), std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<const Snapshot> load_published(std::shared_mutex& core_lock, const CoreIndex& core,
                                               PublishState& st) {
    if (!st.stale->load(std::memory_order_seq_cst)) {
        std::shared_ptr<const Snapshot> snap = st.current->load(std::memory_order_seq_cst);
        // A fold may have begun to extend the base in place after the first check; it marks
        // the snapshot stale before it looks for readers (see base_exclusive).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Still unmarked and still the published one: no fold began before our reference was
        // counted, and none finished (which would have replaced it) in between.
        if (!st.stale->load(std::memory_order_seq_cst) && st.current->load(std::memory_order_seq_cst) == snap) {
            return snap;
        }
    }
    std::lock_guard<std::mutex> one_builder(*st.publish_mu);
    std::shared_lock<std::shared_mutex> rl(core_lock);
    // The writer cannot change the index while we hold the read lock, so the flag and the
    // delta we copy agree.
    if (st.stale->load(std::memory_order_acquire)) {
        publish(core, st);
        st.stale->store(false, std::memory_order_release);
    }
    return st.current->load(std::memory_order_acquire);
}

namespace {

// The reclaimer's queue: bounded so deferred memory cannot grow without limit.
struct RetireQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<RetiredGeneration> items;
    bool started = false;
};

constexpr size_t kRetireQueueCapacity = 64;

RetireQueue& retire_queue() {
    static RetireQueue* q = new RetireQueue();  // never destroyed: the thread outlives exit
    return *q;
}

bool defer_reclaim() {
    static const bool defer = env_bool(env::DEFER_RECLAIM, false);
    return defer;
}

void reclaimer_loop() {
    RetireQueue& q = retire_queue();
    for (;;) {
        std::deque<RetiredGeneration> batch;
        {
            std::unique_lock<std::mutex> lk(q.mu);
            q.cv.wait(lk, [&] { return !q.items.empty(); });
            batch.swap(q.items);
        }
        batch.clear();  // frees outside the lock
    }
}

}  // namespace

namespace {

using LogTerm = PostingsLogPart::Term;

// Makes room in `m` for `extra` more entries without letting a failed allocation damage it:
// this map type's own growth (and its reserve) takes on its new capacity before it allocates,
// so running out of memory there would leave the map unreadable. The entries move into a map
// constructed with its room (a constructor that throws leaves nothing to destroy), and
// nothing allocates once the room is there. When the entries move the capacity always grows
// (room for more entries than the old capacity ever holds is asked for): that is what tells
// the fold's memos that they moved.
template <class Map>
void reserve_safely(Map& m, size_t extra) {
    const size_t cap = m.capacity();
    // The map's load limit (with probe groups of 8, 7 slots take only 6 entries).
    const size_t limit = cap == 7 ? 6 : cap - cap / 8;
    if (m.size() + extra <= limit) return;
    const size_t want = std::max(m.size() + extra, cap + 1);
    Map grown(want + want / 7 + 1);  // slots for `want` entries within the load limit; may throw
    for (auto it = m.begin(); it != m.end();) {
        const auto next = std::next(it);
        grown.insert(m.extract(it));
        it = next;
    }
    m.swap(grown);
}

// The entry of `key` in `m`, made when missing. With room reserved (reserve_safely), a failure
// (the key's copy) leaves the map as it was.
template <class Map>
typename Map::mapped_type& entry_safely(Map& m, std::string_view key) {
    if (const auto it = m.find(key_view(key)); it != m.end()) return it->second;
    std::string owned(key);
    return m.try_emplace(std::move(owned)).first->second;
}

// Makes the fold's memo of every term of a log part (Term::base) point at the term's entries
// in the base `serial` names, creating the entries of terms new to it. A memo holds while the
// maps keep their capacities: when making room for new terms grows a map (every entry moves),
// the terms are looked up again.
void locate_base_entries(PostingsMap& postings, TfMap& tf, PostingsLogPart& log, bool with_tf, uint64_t serial) {
    const std::vector<uint32_t>& active = log.active();
    const auto key = [&] {
        return PostingsLogPart::BaseKey{serial, postings.capacity(), with_tf ? tf.capacity() : 0};
    };
    constexpr size_t kAhead = 12;
    const auto prefetch_entry = [&](size_t j) {
        if (j < active.size()) __builtin_prefetch(&log.term(active[j]));
    };
    uint32_t generation = log.base_generation(key());
    bool missing = false;
    for (size_t i = 0; i < active.size(); ++i) {
        prefetch_entry(i + kAhead);
        const LogTerm& t = log.term(active[i]);
        missing |= t.base_generation != generation || t.base.bitmap == nullptr;
    }
    // Room is made for the terms found missing, not for every term without a memo: after a
    // copying fold that would be all of them, and would grow a just-copied map each time.
    std::vector<uint32_t> absent;
    while (missing) {
        const auto before = key();
        generation = log.base_generation(before);  // a new one after a map grew
        absent.clear();
        for (size_t i = 0; i < active.size(); ++i) {
            prefetch_entry(i + kAhead);
            LogTerm& t = log.term(active[i]);
            if (t.base_generation == generation && t.base.bitmap != nullptr) continue;
            const auto bitmap = postings.find(key_view(t.text()));
            const auto list = with_tf ? tf.find(key_view(t.text())) : tf.end();
            if (bitmap == postings.end() || (with_tf && list == tf.end())) {
                absent.push_back(active[i]);
                continue;
            }
            t.base = PostingsLogPart::BaseEntry{&bitmap->second, with_tf ? &list->second : nullptr};
            t.base_generation = generation;
        }
        if (!absent.empty()) {
            reserve_safely(postings, absent.size());
            if (with_tf) reserve_safely(tf, absent.size());
            if (key() != before) continue;  // the entries moved: every memo is looked up again
            for (uint32_t idx : absent) {
                LogTerm& t = log.term(idx);
                // Both references hold: no insertion grows a map now.
                t.base = PostingsLogPart::BaseEntry{&entry_safely(postings, t.text()),
                                                    with_tf ? &entry_safely(tf, t.text()) : nullptr};
                t.base_generation = generation;
            }
        }
        missing = key() != before;
    }
}

// Appends the logged postings of a log part's terms to the base entries their memos point at;
// with `empty_log`, empties each term in the log once it is appended.
void append_terms(PostingsLogPart& log, bool empty_log) {
    const std::vector<uint32_t>& active = log.active();
    LoggedScratch scratch;
    StagedTermFetch fetch(active.size(), [&](size_t j) -> const LogTerm& { return log.term(active[j]); });
    for (size_t i = 0; i < active.size(); ++i) {
        fetch.before(i);
        const LogTerm& term = log.term(active[i]);
        append_logged(*term.base.bitmap, term.base.list, term, scratch);
        if (empty_log) log.empty_term(active[i]);
    }
}

// Runs `first()` on a new thread and `second()` on this one. Without a thread, runs both here.
// An exception of either is rethrown once both have ended.
template <class A, class B>
void run_side_by_side(A&& first, B&& second) {
    std::exception_ptr failed;
    std::thread other;
    try {
        other = std::thread([&] {
            try {
                first();
            } catch (...) {
                failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        first();
        second();
        return;
    }
    try {
        second();
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (failed) std::rethrow_exception(failed);
}

// Appends a field's logged postings to the base's bitmaps and lists: blocks the log does not
// reach stay shared with earlier bases, and what nothing else holds is extended in place. The
// log remembers where each term's entries sit in the base `serial` names, so that a term
// folded before is not looked up again (two hash lookups a term were a third of a fold).
// Each term's append touches only that term's bitmap, list and log entry, so a large fold
// appends the log's two parts on two threads (hashing splits terms and postings about
// evenly): the append mostly waits on memory (some eight cold cache lines a term), and a
// second core waits on its own share of them.
void extend_field(PostingsMap& postings, TfMap& tf, FieldPostingsLog& log, bool with_tf, uint64_t serial,
                  bool empty_log) {
    static_assert(FieldPostingsLog::kParts == 2);
    // Every part's memos must hold at once: a part's new terms may grow a map, which moves the
    // entries another part's memos point at.
    const auto capacities = [&] { return std::pair(postings.capacity(), tf.capacity()); };
    for (;;) {
        const auto before = capacities();
        for (size_t p = 0; p < FieldPostingsLog::kParts; ++p) {
            locate_base_entries(postings, tf, log.part(p), with_tf, serial);
        }
        if (capacities() == before) break;
    }
    if (log.active_count() < kSideBySideFoldTerms) {
        append_terms(log.part(0), empty_log);
        append_terms(log.part(1), empty_log);
        return;
    }
    run_side_by_side([&] { append_terms(log.part(1), empty_log); }, [&] { append_terms(log.part(0), empty_log); });
}

// Extends `b`, a base equal to the writer's, by the writer's delta. `b` is the writer's base
// itself when nothing else can reach it, or a copy of it. With `empty_log` (no reader can reach
// the postings log any more) the log's terms are emptied as they are appended.
void extend_base(Base& b, CoreIndex& core, bool empty_log) {
    const uint32_t old_count = core.delta.base_doc_count;
    const Delta& d = core.delta;
    b.valid = core.valid;
    b.deleted = core.deleted;
    b.doc_offsets = core.store.doc_offsets.view(0, core.store.doc_offsets.size());
    b.doc_lengths = core.doc_lengths.view(0, core.doc_lengths.size());
    PostingsLog& log = *core.delta_postings;
    extend_field(b.body_postings, b.body_tf, log.body, core.tf_enabled, b.serial.value, empty_log);
    extend_field(b.title_postings, b.title_tf, log.title, core.tf_enabled, b.serial.value, empty_log);
    b.terms_changed();
    // The external-id map keeps exactly the live ids, as the writer's does: entries of base
    // documents deleted since go (unless the id was re-added since), live new ones come in.
    for (uint32_t id : d.deleted) {
        if (id >= old_count) break;  // ascending: the rest are delta ids
        const uint64_t hash = fnv1a64(core.store.get_external_id(id));
        if (b.ext_to_int.find(hash) == id) b.ext_to_int.erase(hash);
    }
    for (const auto& [hash, id] : d.ext_to_int) {
        if (core.valid.contains(id)) b.ext_to_int.set(hash, id);
    }
    b.ext_to_int.settle();
    b.meta_str_index = core.meta_str_index;
    b.meta_num_index = core.meta_num_index;
    b.total_doc_length = core.total_doc_length;
    b.docs_end = core.store.docs_end;
    b.doc_lengths_valid = core.doc_lengths_valid;
    b.tf_enabled = core.tf_enabled;
    b.meta.unindexed_presence = core.unindexed_presence;
    b.meta.field_presence = core.field_presence;
    b.meta.meta_key_version = core.meta_key_version;
    b.meta.field_names_version = core.field_names_version;
}

std::shared_ptr<const Snapshot> snapshot_of(std::shared_ptr<const Base> base, const CoreIndex& core) {
    auto delta = std::make_shared<Delta>();
    delta->base_doc_count = core.doc_count();
    delta->known_field_names = core.known_field_names;
    delta->meta_key_version = core.meta_key_version;
    auto snap = std::make_shared<Snapshot>();
    snap->base = std::move(base);
    snap->delta = std::move(delta);
    return snap;
}

// Whether the writer's base is reachable only from the writer and from `current`, and no
// reader holds `current`. Once that holds, the published snapshot is marked stale and the
// counts are checked again: a reader either sees the mark (and waits for the index lock, which
// the writer holds) or pinned before the second check and is counted there. The fences pair
// with the ones in load_published. When the second check fails the mark is taken back, so
// readers keep the old snapshot during a copying fold instead of waiting for it.
bool base_exclusive(const CoreIndex& core, PublishState& st) {
    // Nothing was ever published (the open's first fold): no reader can hold the base, which
    // may be a whole store loaded from a checkpoint, too large to copy for nothing.
    if (!st.current->load(std::memory_order_seq_cst) && core.base.use_count() == 1) return true;
    const auto alone = [&] {
        std::shared_ptr<const Snapshot> cur = st.current->load(std::memory_order_seq_cst);
        return cur && cur->base == core.base && cur.use_count() == 2 && core.base.use_count() == 2;
    };
    if (!alone()) return false;
    const bool was_stale = st.stale->exchange(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!alone()) {
        st.stale->store(was_stale, std::memory_order_seq_cst);
        return false;
    }
    // Pairs with the releases of earlier holders, so their reads happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

}  // namespace

std::shared_ptr<const Snapshot> fold(CoreIndex& core) {
    auto base = std::make_shared<Base>(*core.base);
    extend_base(*base, core, /*empty_log=*/false);  // readers of the old snapshot read the log
    return snapshot_of(std::move(base), core);
}

void fold_reset(CoreIndex& core, PublishState& st, bool keep_stale) {
    const auto t0 = Clock::now();
    std::shared_ptr<const Snapshot> next;
    const bool in_place = base_exclusive(core, st);
    if (in_place) {
        // No reader can reach the base: extend it where it is, at a cost that follows the
        // delta rather than the store (readers arriving now wait on the index lock). Nor can
        // one reach the postings log: every snapshot that shares it shares this base.
        extend_base(const_cast<Base&>(*core.base), core, /*empty_log=*/true);
        next = snapshot_of(core.base, core);
    } else {
        next = fold(core);
        core.base = next->base;
    }
    // Marked before the swap: a reader re-checks the mark after pinning (see load_published).
    if (keep_stale) st.stale->store(true, std::memory_order_seq_cst);
    std::shared_ptr<const Snapshot> old = swap_current(st, std::move(next));
    if (!keep_stale) st.stale->store(false, std::memory_order_release);
    if (old) retire(std::move(old));
    st.last_fold_cost_us->store(std::max<uint64_t>(elapsed_us(t0), 1), std::memory_order_relaxed);
    st.publish_cost_since_fold_us->store(0, std::memory_order_relaxed);

    auto old_delta = std::make_unique<Delta>(std::move(core.delta));
    core.delta = Delta();
    // Published deltas read the log; it is emptied for reuse only when none is left (the
    // snapshot just retired usually held the last), else the next delta gets a new one.
    if (sole_owner(core.delta_postings)) {
        core.delta_postings->reset(/*terms_emptied=*/in_place);
    } else {
        core.delta_postings = std::make_shared<PostingsLog>();
    }
    core.delta.base_doc_count = core.doc_count();
    core.delta.known_field_names = core.known_field_names;
    core.delta.meta_key_version = core.meta_key_version;
    retire(std::move(old_delta));
}

void mark_changed(CoreIndex& core, PublishState& st) {
    if (!st.current->load(std::memory_order_acquire)) {
        fold_reset(core, st);
        return;
    }
    st.stale->store(true, std::memory_order_release);
}

void republish(CoreIndex& core, PublishState& st) {
    const uint64_t n = core.doc_count();
    const uint64_t s = fold_threshold(n);
    std::shared_ptr<const Snapshot> cur = st.current->load(std::memory_order_acquire);
    if (!cur) {
        fold_reset(core, st);
        return;
    }
    cur.reset();

    const uint64_t inserted = core.delta.inserted();
    const bool cost_trigger =
        st.publish_cost_since_fold_us->load(std::memory_order_relaxed) >=
            saturating_product(st.last_fold_cost_us->load(std::memory_order_relaxed), st.fold_balance) &&
        inserted >= st.fold_min_delta;
    const bool big_delta = inserted >= s;
    // A new metadata field name needs no fold: each published delta carries the name set as
    // of its publication, and filters over the base consult that set. Folding for it would
    // copy every metadata map once per new name, which stores whose documents bring new keys
    // all the time cannot pay.
    const bool fold_now = big_delta || cost_trigger ||
                          (!big_delta && core.delta.deleted.cardinality() >= s);
    if (fold_now) {
        fold_reset(core, st);
    } else {
        st.stale->store(true, std::memory_order_release);
    }
}

void retire(RetiredGeneration gen) {
    if (!defer_reclaim()) return;  // `gen` is released as it goes out of scope, right here
    RetireQueue& q = retire_queue();
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(q.mu);
        if (q.items.size() >= kRetireQueueCapacity) {
            // Queue full: free in the caller rather than let memory pile up.
        } else {
            q.items.push_back(std::move(gen));
            if (!q.started) {
                q.started = true;
                start = true;
            }
        }
    }
    q.cv.notify_one();
    if (start) {
        try {
            std::thread t([] {
                set_current_thread_name("quelvarn-reclaim");
                reclaimer_loop();
            });
            t.detach();
        } catch (const std::system_error&) {
            // No thread: queued generations wait; later retirements beyond the bound are freed
            // inline. Allow a later retirement to try again.
            std::lock_guard<std::mutex> lk(q.mu);
            q.started = false;
        }
    }
}

bool reclaimer_started() {
    RetireQueue& q = retire_queue();
    std::lock_guard<std::mutex> lk(q.mu);
    return q.started;
}

}  // namespace quelvarn
