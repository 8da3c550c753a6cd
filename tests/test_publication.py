"""Publication after writes: when the delta is folded into a new base, the fold counters, and
the deferred reclaimer thread."""
import textwrap

import pytest

import quelvarn
from probe import run_probe


@pytest.fixture
def no_cost_folds(monkeypatch):
    # Only the size rules may fold: cost-triggered folds depend on timing.
    monkeypatch.setenv("QUELVARN_FOLD_BALANCE", "1000")
    monkeypatch.setenv("QUELVARN_FOLD_MIN_DELTA", "100000000")


def test_fold_stats_of_a_fresh_handle(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    last_fold_cost, publish_cost, balance = h._debug_fold_stats()
    assert last_fold_cost >= 1  # opening folds once
    assert publish_cost == 0
    assert balance == 4000
    assert h._debug_delta_stats() == (0, 0)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0", 50),
        ("0.05", 50),
        ("-3", 50),
        ("2.5", 2500),
        ("1000", 1000000),
        ("5000", 1000000),
        ("junk", 4000),
        ("", 4000),
        ("nan", 4000),
    ],
)
def test_fold_balance_is_clamped(store_dir, monkeypatch, value, expected):
    monkeypatch.setenv("QUELVARN_FOLD_BALANCE", value)
    assert quelvarn.Quelvarn(store_dir)._debug_fold_stats()[2] == expected


def test_256th_insert_of_a_new_store_folds(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir)
    for i in range(255):
        h.add(f"d{i}", f"body {i}")
        assert h._debug_delta_stats() == (i + 1, 0)
    h.add("d255", "body")
    assert h._debug_delta_stats() == (0, 0)
    assert h._debug_fold_stats()[1] == 0
    assert h.count() == 256
    # An existing id publishes nothing.
    h.add("d0", "again")
    assert h._debug_delta_stats() == (0, 0)
    h.add("d256", "one more")
    assert h._debug_delta_stats() == (1, 0)


def test_a_batch_publishes_once(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir)
    h.add_batch([f"d{i}" for i in range(255)], ["x"] * 255)
    assert h._debug_delta_stats() == (255, 0)
    h.add_batch(["d255", "d256"], ["x", "y"])
    assert h._debug_delta_stats() == (0, 0)
    h.add_batch([f"e{i}" for i in range(300)], ["x"] * 300)
    assert h._debug_delta_stats() == (0, 0)
    assert h.count() == 557


def test_new_metadata_keys_need_no_fold_and_filters_know_them_at_once(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir)
    h.add_batch([f"base{i}" for i in range(300)], ["body"] * 300)  # folded into the base
    assert h._debug_delta_stats() == (0, 0)
    h.add("b", "body", metadata='{"k": 1}')
    h.add("c", "body", metadata='{"k": null, "j": "x"}')
    h.add("d", "body", metadata='{"s": 2}', skip_index=["s"])
    assert h._debug_delta_stats() == (3, 0)  # nothing folded for the three new keys

    def ids(flt, view=h):
        return sorted(r[0] for r in view.search("body", filter=flt, limit=1000))

    txn = h.begin_read()
    for view in (h, txn):
        # Base documents lack the new keys; a filter on them must know the keys exist.
        assert len(ids('{"k": {"$exists": false}}', view)) == 302
        assert ids('{"k": 1}', view) == ["b"]
        assert ids('{"j": {"$exists": true}}', view) == ["c"]
        assert ids('{"s": {"$exists": true}}', view) == ["d"]
    txn.close()


def test_256_deletes_of_base_documents_fold(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir)
    h.add_batch([f"d{i}" for i in range(300)], ["x"] * 300)
    assert h._debug_delta_stats() == (0, 0)
    h.delete("absent")
    assert h._debug_delta_stats() == (0, 0)
    for i in range(255):
        h.delete(f"d{i}")
        assert h._debug_delta_stats() == (0, i + 1)
    h.delete("d255")
    assert h._debug_delta_stats() == (0, 0)
    assert h.count() == 44
    # A document added and deleted since the fold stays counted as inserted.
    h.add("fresh", "x")
    h.delete("fresh")
    assert h._debug_delta_stats() == (1, 1)
    assert h.count() == 44


def test_thresholds_grow_with_the_square_root_of_the_store(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir)
    n = 257 * 257  # threshold max(256, floor(sqrt(n))) becomes 257
    h.add_batch([f"d{i}" for i in range(n)], ["w"] * n)
    assert h._debug_delta_stats() == (0, 0)
    for i in range(256):
        h.delete(f"d{i}")
    assert h._debug_delta_stats() == (0, 256)
    h.delete("d256")
    assert h._debug_delta_stats() == (0, 0)
    for i in range(256):
        h.add(f"n{i}", "x")
    assert h._debug_delta_stats() == (256, 0)
    h.add("n256", "x")
    assert h._debug_delta_stats() == (0, 0)
    assert h.count() == n


def test_reopening_folds_what_the_log_replays(store_dir, no_cost_folds):
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    h.add_batch(["a", "b", "c"], ["x", "y", "z"])
    h.delete("b")
    assert h._debug_delta_stats() == (3, 1)
    reopened = quelvarn.Quelvarn(store_dir)
    assert reopened._debug_delta_stats() == (0, 0)
    assert reopened.count() == 2


RECLAIM_PROBE = textwrap.dedent(
    """
    import os, sys, time
    import quelvarn

    def threads():
        names = thread_names()
        return len(names), names.count("quelvarn-reclaim"[:15])

    def settled():
        # A new thread names itself once it runs; give it a moment when one is expected.
        deadline = time.monotonic() + 0.5
        while os.environ.get("QUELVARN_DEFER_RECLAIM") and threads()[1] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        return threads()

    seen = [threads()]
    h = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0)
    h.add_batch([f"d{i}" for i in range(300)], ["x"] * 300)  # folds
    assert h._debug_delta_stats() == (0, 0)
    seen.append(settled())
    h2 = quelvarn.Quelvarn(sys.argv[1] + "-second", wal_sync_interval_ms=0)
    h2.add_batch([f"d{i}" for i in range(300)], ["x"] * 300)
    for i in range(300):
        h.delete(f"d{i}")
    seen.append(settled())
    print(seen)
    """
)


def test_reclaimer_thread_is_not_started_by_default(store_dir):
    # Handles that sync every write start no thread of their own either.
    assert run_probe(RECLAIM_PROBE, store_dir) == "[(1, 0), (1, 0), (1, 0)]"


def test_deferred_reclaim_runs_exactly_one_named_thread(store_dir):
    assert run_probe(RECLAIM_PROBE, store_dir, env_extra={"QUELVARN_DEFER_RECLAIM": "1"}) == "[(1, 0), (2, 1), (2, 1)]"


def test_searches_in_threads_see_whole_writes_while_one_thread_writes(store_dir):
    """Readers run with the interpreter lock released while a writer adds, deletes and folds;
    every answer must be one consistent state: a batch of documents appears whole or not at
    all, and every search of a transaction agrees with its count."""
    import threading

    store = quelvarn.Quelvarn(store_dir, non_blocking_reads=True)
    batches, errors = 120, []
    done = threading.Event()

    def writer():
        try:
            for b in range(batches):
                store.add_batch([f"b{b}-{i}" for i in range(5)], [f"common batch{b} word{i}" for i in range(5)])
                if b % 3 == 0:
                    store.delete(f"b{b}-0")
        finally:
            done.set()

    def reader():
        try:
            while not done.is_set():
                txn = store.begin_read()
                n = txn.count()
                hits = txn.search_bm25("common", limit=10**6)
                plain = txn.search("common", limit=10**6)
                assert len(hits) == n == len(plain), (len(hits), n, len(plain))
                seen = {h[0] for h in hits}
                assert len(seen) == len(hits)
                for h in hits:
                    b = h[0][1:].split("-")[0]
                    # A batch is whole: its other members are there too (b-0 may be deleted).
                    assert all(f"b{b}-{j}" in seen for j in range(1, 5)), h[0]
                txn.close()
                store.search_query("common -batch0", limit=50)
        except Exception as e:  # noqa: BLE001 - reported below with the thread's failure
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    assert store.count() == batches * 5 - len(range(0, batches, 3))
    assert all(h[0] != "b3-0" for h in store.search_bm25("common", limit=10**6))
