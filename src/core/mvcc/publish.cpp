// Fold decision, publish, fold and deferred reclamation.
#include "core/mvcc/publish.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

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

// Builds and installs a snapshot of the current base with a copy of the writer's delta.
// Called with the index at least read-locked.
void publish(const CoreIndex& core, PublishState& st) {
    const auto t0 = Clock::now();
    std::shared_ptr<const Snapshot> cur = st.current->load(std::memory_order_acquire);
    auto snap = std::make_shared<Snapshot>();
    snap->base = cur->base;
    // Copies the delta's maps: entries are shared references, bitmaps and lists are not copied.
    snap->delta = std::make_shared<const Delta>(core.delta);
    cur.reset();
    swap_current(st, std::move(snap)).reset();  // released right away
    st.publish_cost_since_fold_us->fetch_add(elapsed_us(t0), std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<const Snapshot> load_published(std::shared_mutex& core_lock, const CoreIndex& core,
                                               PublishState& st) {
    if (!st.stale->load(std::memory_order_acquire)) return st.current->load(std::memory_order_acquire);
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

std::shared_ptr<const Snapshot> fold(const CoreIndex& core) {
    auto base = std::make_shared<Base>();
    base->valid = core.valid;
    base->deleted = core.deleted;
    base->doc_offsets = core.store.doc_offsets;
    base->doc_lengths = core.doc_lengths;
    base->body_postings = core.body_postings;
    base->title_postings = core.title_postings;
    base->meta_str_index = core.meta_str_index;
    base->meta_num_index = core.meta_num_index;
    base->body_tf = core.body_tf;
    base->title_tf = core.title_tf;
    base->ext_to_int = core.store.ext_to_int;
    base->total_doc_length = core.total_doc_length;
    base->docs_end = core.store.docs_end;
    base->doc_lengths_valid = core.doc_lengths_valid;
    base->tf_enabled = core.tf_enabled;
    base->meta.unindexed_presence = core.unindexed_presence;
    base->meta.field_presence = core.field_presence;
    base->meta.meta_key_version = core.meta_key_version;
    base->meta.field_names_version = core.field_names_version;

    auto delta = std::make_shared<Delta>();
    delta->base_doc_count = core.doc_count();
    delta->known_field_names = core.known_field_names;
    delta->meta_key_version = core.meta_key_version;

    auto snap = std::make_shared<Snapshot>();
    snap->base = std::move(base);
    snap->delta = std::move(delta);
    return snap;
}

void fold_reset(CoreIndex& core, PublishState& st) {
    const auto t0 = Clock::now();
    std::shared_ptr<const Snapshot> old = swap_current(st, fold(core));
    st.stale->store(false, std::memory_order_release);
    if (old) retire(std::move(old));
    st.last_fold_cost_us->store(std::max<uint64_t>(elapsed_us(t0), 1), std::memory_order_relaxed);
    st.publish_cost_since_fold_us->store(0, std::memory_order_relaxed);

    auto old_delta = std::make_unique<Delta>(std::move(core.delta));
    core.delta = Delta();
    core.delta.base_doc_count = core.doc_count();
    core.delta.known_field_names = core.known_field_names;
    core.delta.meta_key_version = core.meta_key_version;
    retire(std::move(old_delta));
}

void republish(CoreIndex& core, PublishState& st) {
    const uint64_t n = core.doc_count();
    const uint64_t s = fold_threshold(n);
    std::shared_ptr<const Snapshot> cur = st.current->load(std::memory_order_acquire);
    if (!cur) {
        fold_reset(core, st);
        return;
    }
    const uint64_t base_version = cur->base->meta.field_names_version;
    cur.reset();

    const uint64_t inserted = core.delta.inserted();
    const bool cost_trigger =
        st.publish_cost_since_fold_us->load(std::memory_order_relaxed) >=
            saturating_product(st.last_fold_cost_us->load(std::memory_order_relaxed), st.fold_balance) &&
        inserted >= st.fold_min_delta;
    const bool big_delta = inserted >= s;
    const bool fold_now = big_delta || base_version != core.field_names_version || cost_trigger ||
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
