"""Vacuum: what it declines, what the compacted store holds, how it fails at each stage, and
that a crash at any moment leaves the old store or the compacted one, never a mix."""

import gc
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quelvarn

STAGES_AFTER_COMMIT = ["replacing-files", "post-slot-compaction", "post-intent-write", "post-file-replace",
                       "commit-ready", "snapshot-temp-written", "snapshot-replaced", "wal-reset"]
LEFTOVERS = ["vacuum.journal", "vacuum.intent.v2", "snapshot.bin.vac", "docs.bin.vac", "vacuum.tmp"]


def doc(i):
    return f"d{i}", f"body {i} alpha w{i % 5}", f"title {i}", json.dumps({"n": i, "g": f"g{i % 3}"})


def build(path, n=60, deleted=lambda i: i % 3 == 0, checkpoint=True):
    """A store of n documents of which `deleted` ones are deleted (some after the checkpoint)."""
    s = quelvarn.Quelvarn(path)
    docs = [doc(i) for i in range(n)]
    s.add_batch([d[0] for d in docs], [d[1] for d in docs], titles=[d[2] for d in docs],
                metadatas=[d[3] for d in docs])
    gone = [i for i in range(n) if deleted(i)]
    for i in gone[: len(gone) // 2]:
        s.delete(f"d{i}")
    if checkpoint:
        s.persist()
    for i in gone[len(gone) // 2:]:
        s.delete(f"d{i}")
    return s, sorted(doc(i) for i in range(n) if not deleted(i))


def contents(s):
    """(id, content, title, metadata) of every live document, by a filter every one matches."""
    return sorted((r[0], s.get_content(r[0]), r[2], r[3]) for r in s.search("alpha", limit=10000))


def reopen(path, **kw):
    gc.collect()
    return quelvarn.Quelvarn(path, **kw)


def test_declines_without_deletes_or_under_a_read_transaction_and_touches_nothing(store_dir):
    s = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    s.add("a", "alpha")
    s.persist()
    stamp = {n: os.stat(os.path.join(store_dir, n)).st_mtime_ns for n in os.listdir(store_dir)}
    assert s.vacuum() is False
    s.delete("a")
    txn = s.begin_read()
    stamp = {n: os.stat(os.path.join(store_dir, n)).st_mtime_ns for n in os.listdir(store_dir)}
    assert s.vacuum() is False
    assert {n: os.stat(os.path.join(store_dir, n)).st_mtime_ns for n in os.listdir(store_dir)} == stamp
    txn.close()
    assert s.vacuum() is True


@pytest.mark.parametrize("checkpoint", [True, False], ids=["checkpointed", "log-only"])
def test_compacted_store_keeps_every_live_document_and_only_those(store_dir, checkpoint):
    s, live = build(store_dir, checkpoint=checkpoint)
    assert s.vacuum() is True
    assert contents(s) == live
    # The data files hold only the live records: the body blob is exactly their records.
    files = {f["name"]: f for f in s.verify_integrity()["files"]}
    assert files["docs.bin"]["expected_len"] == sum(4 + len(d[1].encode()) for d in live)
    assert s.verify_integrity()["ok"]
    # Indexes were renumbered with the documents: filters, counts and scores agree.
    assert sorted(r[0] for r in s.search("alpha", filter='{"g": "g1"}', limit=1000)) == \
        sorted(d[0] for d in live if json.loads(d[3])["g"] == "g1")
    assert sorted(r[0] for r in s.search_bm25("w2", filter='{"n": {"$gte": 30}}', limit=1000)) == \
        sorted(d[0] for d in live if d[1].endswith("w2") and json.loads(d[3])["n"] >= 30)
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []
    assert os.path.getsize(os.path.join(store_dir, "wal.bin")) == 0

    s.add("new", "alpha fresh", title="t", metadata='{"n": 1000}')
    live = sorted(live + [("new", "alpha fresh", "t", '{"n": 1000}')])
    assert contents(s) == live
    del s
    s = reopen(store_dir)
    assert contents(s) == live and s.count() == len(live)


def test_scores_after_a_vacuum_equal_those_of_a_store_built_with_the_survivors(tmp_path):
    a, live = build(str(tmp_path / "a"))
    assert a.vacuum()
    b = quelvarn.Quelvarn(str(tmp_path / "b"))
    for d in live:
        b.add(d[0], d[1], title=d[2], metadata=d[3])
    for q in ["alpha", "w1 w3", "title 10"]:
        assert [r[:2] for r in a.search_bm25(q, limit=100)] == [r[:2] for r in b.search_bm25(q, limit=100)]


def test_all_deleted_leaves_an_empty_writable_store(store_dir):
    s, live = build(store_dir, n=10, deleted=lambda i: True)
    assert live == [] and s.vacuum() is True and s.count() == 0
    s.add("x", "alpha again")
    del s
    assert contents(reopen(store_dir)) == [("x", "alpha again", "", "{}")]


def test_a_store_without_term_frequencies_comes_back_with_them(tmp_path):
    path = str(tmp_path / "legacy")
    s, live = build(path, deleted=lambda i: i % 4 == 0)
    s.persist()
    del s
    gc.collect()
    quelvarn._downgrade_snapshot_to_legacy_v3(path)
    s = reopen(path)
    assert s.vacuum() is True
    fresh = quelvarn.Quelvarn(str(tmp_path / "fresh"))
    for d in live:
        fresh.add(d[0], d[1], title=d[2], metadata=d[3])
    assert [r[:2] for r in s.search_bm25("w1 alpha", limit=100)] == \
        [r[:2] for r in fresh.search_bm25("w1 alpha", limit=100)]
    assert sorted(r[0] for r in s.search("alpha", filter='{"n": {"$lt": 20}}', limit=100)) == \
        sorted(d[0] for d in live if json.loads(d[3])["n"] < 20)


def test_a_pinned_reader_that_does_not_drain_defers_the_commit(store_dir, monkeypatch):
    s, live = build(store_dir, n=3000)
    manifest = open(os.path.join(store_dir, "integrity.bin"), "rb").read()
    monkeypatch.setenv("QUELVARN_VACUUM_DRAIN_MS", "0")
    pinned = []

    def pin_during_compaction():
        while not os.path.exists(os.path.join(store_dir, "docs.bin.vac")):
            time.sleep(0.0005)
        pinned.append(s.begin_read())

    t = threading.Thread(target=pin_during_compaction)
    t.start()
    result = s.vacuum()
    t.join()
    assert result is False
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []
    # Nothing live changed, so the last checkpoint's manifest still describes the store.
    assert open(os.path.join(store_dir, "integrity.bin"), "rb").read() == manifest
    assert pinned[0].search("alpha", limit=3)
    pinned[0].close()
    assert contents(s) == live
    assert s.vacuum() is True and contents(s) == live


def test_failure_before_the_commit_point_leaves_the_old_store_and_a_usable_handle(store_dir, monkeypatch):
    s, live = build(store_dir)
    monkeypatch.setenv("QUELVARN_VACUUM_FAIL_STAGE", " Preparing ")
    with pytest.raises(OSError, match="^Injected vacuum failpoint at preparing$"):
        s.vacuum()
    monkeypatch.delenv("QUELVARN_VACUUM_FAIL_STAGE")
    s.add("after", "alpha after")
    live = sorted(live + [("after", "alpha after", "", "{}")])
    assert contents(s) == live
    del s
    s = reopen(store_dir)
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []
    assert contents(s) == live and s.verify_integrity()["ok"]


PEER = textwrap.dedent("""
    import sys, quelvarn
    s = quelvarn.Quelvarn(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        s.add("peer", "alpha")
        print("written", flush=True)
    except quelvarn.RecoveryRequiredError:
        print("refused", flush=True)
""")


@pytest.mark.parametrize("stage", STAGES_AFTER_COMMIT)
def test_failure_after_the_commit_point_poisons_and_the_next_open_rolls_forward(tmp_path, store_dir, monkeypatch,
                                                                                  stage):
    s, live = build(store_dir)
    peer = subprocess.Popen([sys.executable, "-c", PEER, store_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert peer.stdout.readline().strip() == "ready"
    monkeypatch.setenv("QUELVARN_VACUUM_FAIL_STAGE", stage.upper())
    with pytest.raises(quelvarn.RecoveryRequiredError) as e:
        s.vacuum()
    assert f"(OSError: Injected vacuum failpoint at {stage})" in str(e.value)
    assert str(e.value).startswith("Quelvarn vacuum failed after its commit point")
    with pytest.raises(quelvarn.RecoveryRequiredError, match="vacuum failed after its commit point"):
        s.add("x", "alpha")
    monkeypatch.delenv("QUELVARN_VACUUM_FAIL_STAGE")

    # A handle another process opened before the vacuum is kept out until a writable open
    # recovers it: its appends would go to files that were replaced and a log about to be emptied.
    peer.stdin.write("go\n")
    peer.stdin.flush()
    assert peer.stdout.readline().strip() == "refused"
    peer.wait()
    del s
    s = reopen(store_dir)
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []
    assert os.path.getsize(os.path.join(store_dir, "wal.bin")) == 0
    assert contents(s) == live
    s.add("y", "alpha y")
    s.persist()
    del s
    s = reopen(store_dir)
    assert s.get_content("y") == "alpha y" and s.verify_integrity()["ok"]


@pytest.mark.parametrize("files, message", [
    ({"vacuum.intent.v2": b"quelvarn-vacuum-intent-v2"}, "vacuum intent exists without valid vacuum journal"),
    ({"vacuum.intent.v2": b"quelvarn-vacuum-intent-v2", "vacuum.journal": b"{\"stage\":\"Preparing\"}"},
     "corrupt vacuum journal with intent present (fail closed): missing field `mode`"),
    ({"vacuum.journal": b"{not json", "docs.bin.vac": b"x"}, None),
    ({"vacuum.journal": b"{\"mode\":\"Rewrite\",\"stage\":\"Preparing\",\"created_at_epoch_ms\":1,"
                        b"\"original_capacity\":1,\"desired_capacity\":1,\"extra\":true}", "snapshot.bin.vac": b"x"},
     None),
], ids=["intent-alone", "intent-bad-journal", "bad-journal-alone", "preparing"])
def test_journal_and_intent_left_behind(store_dir, files, message):
    s, live = build(store_dir)
    del s
    gc.collect()
    for name, data in files.items():
        with open(os.path.join(store_dir, name), "wb") as f:
            f.write(data)
    if message:
        with pytest.raises(OSError, match=message.replace("(", r"\(").replace(")", r"\)")):
            quelvarn.Quelvarn(store_dir)
        assert all(os.path.exists(os.path.join(store_dir, n)) for n in files)  # left for inspection
        os.remove(os.path.join(store_dir, "vacuum.intent.v2"))
    s = reopen(store_dir)
    assert contents(s) == live
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []


KILLED_VACUUM = textwrap.dedent("""
    import sys, quelvarn
    s = quelvarn.Quelvarn(sys.argv[1])
    print("open", flush=True)
    s.vacuum()
    print("done", flush=True)
""")


@pytest.mark.parametrize("trial", range(10))
def test_a_vacuum_killed_at_any_moment_leaves_the_old_or_the_compacted_store(store_dir, trial):
    s, live = build(store_dir, n=4000, deleted=lambda i: i % 4 == 1)
    del s
    gc.collect()
    child = subprocess.Popen([sys.executable, "-c", KILLED_VACUUM, store_dir], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "open"
    time.sleep(random.Random(trial).uniform(0.0, 0.07))
    child.send_signal(signal.SIGKILL)
    child.wait()
    s = reopen(store_dir)
    assert contents(s) == live
    assert [x for x in os.listdir(store_dir) if x in LEFTOVERS or x.endswith(".vac")] == []
    assert s.verify_integrity()["ok"]
    s.add("after", "alpha after")
    del s
    assert reopen(store_dir).get_content("after") == "alpha after"
