"""Checkpoints: persist() writes the index to snapshot.bin and empties the log; an open loads the
snapshot and replays only what was logged since. Publication survives a failure or a kill at
every step, and a handle whose store a peer checkpointed since cannot overwrite the peer's."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest

import quelvarn

WORDS = ["alpha", "beta", "gamma", "delta", "grüße", "日本", "naïve", "zeta", "eta", "theta", "iota", "kappa"]

QUERIES = [
    ("search", "alpha", {}),
    ("search", "gamma beta", {}),
    ("search_bm25", "alpha beta", {}),
    ("search_bm25", "theta", {"filter": '{"n": {"$gte": 40}}'}),
    ("search_bm25", "naïve", {"filter": '{"tag": "t1"}'}),
    ("search_query", "alpha AND NOT beta", {}),
    ("search_query", '"zeta eta"', {}),
    ("search_bm25", "title7", {}),
]


def fill(h, rng, n, start=0):
    """Adds, batches and deletes with titles and metadata of every indexed kind."""
    for i in range(start, start + n):
        text = f"doc{i} " + " ".join(rng.choices(WORDS, k=rng.randint(1, 9)))
        meta = {"n": i, "tag": f"t{i % 3}", "flag": i % 2 == 0, "tags": [f"x{i % 4}", i % 5], "f": i / 7}
        if i % 10 == 3:
            h.add_batch([f"b{i}a", f"b{i}b"], [text, text + " kappa"], titles=[f"title{i % 9}", None],
                        metadatas=[json.dumps(meta), "{}"])
        else:
            h.add(f"d{i}", text, title=f"title{i % 9}", metadata=json.dumps(meta),
                  skip_index=["f"] if i % 4 == 0 else None)
        if i % 7 == 6:
            h.delete(f"d{i - 3}")


def answers(h):
    """Everything a caller can ask of a store, as plain values."""
    out = {"count": h.count(), "items": h.retrieve_items("{}")}
    for method, q, kw in QUERIES:
        out[(method, q, str(kw))] = getattr(h, method)(q, limit=50, **kw)
    out["agg"] = h.aggregate_unique("{}", "tag", "n", ["n", "flag"])
    out["exists"] = [h.exists(f) for f in ('{"flag": true}', '{"f": 1}', '{"tags": "x2"}', '{"n": {"$lt": 0}}')]
    return out


@pytest.fixture
def built(tmp_path):
    """A store with a history of writes, and a copy of it that was never checkpointed."""
    store = str(tmp_path / "store")
    h = quelvarn.Quelvarn(store)
    fill(h, random.Random(7), 120)
    del h
    plain = str(tmp_path / "plain")
    shutil.copytree(store, plain)
    return store, plain


def test_a_checkpointed_store_answers_like_the_replayed_one(built):
    store, plain = built
    h = quelvarn.Quelvarn(store)
    live = answers(h)
    h.persist()
    assert os.path.getsize(os.path.join(store, "wal.bin")) == 0
    assert answers(h) == live
    del h
    h = quelvarn.Quelvarn(store)
    assert answers(h) == live == answers(quelvarn.Quelvarn(plain))
    ro = quelvarn.Quelvarn(store, open_readonly_wal=True)
    assert answers(ro) == live

    # Writes after the checkpoint land in the log and replay on top of the snapshot: new
    # documents, deletes of checkpointed ones, re-adds of deleted ids.
    for x in (h, quelvarn.Quelvarn(plain)):
        fill(x, random.Random(8), 40, start=120)
        x.delete("d1")
        x.add("d1", "re-added alpha after the checkpoint", metadata='{"n": 1000}')
    expected = answers(h)
    del h, ro
    reopened = quelvarn.Quelvarn(store)
    assert answers(reopened) == expected
    assert answers(quelvarn.Quelvarn(plain)) == expected
    # A second checkpoint over the first keeps every document as well.
    reopened.persist()
    del reopened
    assert answers(quelvarn.Quelvarn(store)) == expected


def test_empty_store_checkpoints_and_reopens(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    h.persist()
    h.persist()
    del h
    h = quelvarn.Quelvarn(store_dir)
    assert h.count() == 0 and h.search_bm25("alpha") == []
    h.add("a", "alpha")
    assert [r[0] for r in h.search_bm25("alpha")] == ["a"]


def test_store_id_is_made_once_and_the_witness_follows_the_snapshot(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    h.add("a", "alpha")
    h.persist()
    store_id = open(os.path.join(store_dir, "store.id"), "rb").read()
    witness = open(os.path.join(store_dir, "snapshot.witness"), "rb").read()
    assert len(store_id) == 28 and store_id[:8] == b"QVSTORE1"
    assert len(witness) == 40 and witness[:8] == b"QVSNAPW1" and witness[8:24] == store_id[8:24]
    assert int.from_bytes(witness[24:32], "little") == os.path.getsize(os.path.join(store_dir, "snapshot.bin"))
    h.add("b", "beta")
    h.persist()
    assert open(os.path.join(store_dir, "store.id"), "rb").read() == store_id
    assert open(os.path.join(store_dir, "snapshot.witness"), "rb").read() != witness


# ---------------------------------------------------------------------------------------------
# A snapshot that cannot be trusted refuses the open.

def _other_store_witness(tmp_path, store):
    other = str(tmp_path / "other")
    h = quelvarn.Quelvarn(other)
    h.add("z", "zeta")
    h.persist()
    del h
    shutil.copy(os.path.join(other, "snapshot.witness"), os.path.join(store, "snapshot.witness"))


def _truncate_snapshot(tmp_path, store):
    path = os.path.join(store, "snapshot.bin")
    os.truncate(path, os.path.getsize(path) - 1)


def _flip_snapshot_byte(tmp_path, store):
    path = os.path.join(store, "snapshot.bin")
    data = bytearray(open(path, "rb").read())
    data[-2] ^= 0x40  # inside the last field: the file still decodes, only its digest differs
    open(path, "wb").write(bytes(data))


def _remove_store_id(tmp_path, store):
    os.remove(os.path.join(store, "store.id"))


@pytest.mark.parametrize("damage, reason", [
    (_other_store_witness, "snapshot.witness belongs to another store"),
    (_truncate_snapshot, "snapshot.bin length differs from snapshot.witness"),
    (_flip_snapshot_byte, "snapshot.bin digest differs from snapshot.witness"),
    (_remove_store_id, "snapshot witness sidecar is missing"),
])
def test_damaged_checkpoint_refuses_the_open(tmp_path, store_dir, damage, reason):
    h = quelvarn.Quelvarn(store_dir)
    fill(h, random.Random(1), 30)
    h.persist()
    del h
    damage(tmp_path, store_dir)
    before = {n: open(os.path.join(store_dir, n), "rb").read() for n in ("snapshot.bin", "wal.bin")}
    for kwargs in ({}, {"open_readonly_wal": True}):
        with pytest.raises(OSError) as e:
            quelvarn.Quelvarn(store_dir, **kwargs)
        assert str(e.value) == (
            f"Quelvarn snapshot.bin exists but could not be read ({reason}). Refusing to open: the WAL holds only "
            "the changes made SINCE this checkpoint, so rebuilding from it would silently drop every earlier "
            "commit. Restore snapshot.bin from a backup, or set QUELVARN_ALLOW_SNAPSHOT_SALVAGE=1 to open from "
            "the WAL alone and accept that loss.")
    assert before == {n: open(os.path.join(store_dir, n), "rb").read() for n in ("snapshot.bin", "wal.bin")}


# ---------------------------------------------------------------------------------------------
# Publication survives a failure at every step.

STAGES = ["manifest-removed", "checkpoint-prepared", "snapshot-replaced", "manifest-written", "wal-reset"]


def flag_byte(store):
    with open(os.path.join(store, ".proc_lock"), "rb") as f:
        return f.read(1)


@pytest.mark.parametrize("stage", STAGES)
def test_failure_at_each_stage_loses_nothing(built, monkeypatch, stage):
    store, _ = built
    h = quelvarn.Quelvarn(store)
    h.add("extra", "written before the checkpoint alpha")
    expected = answers(h)
    peer = quelvarn.Quelvarn(store)
    monkeypatch.setenv("QUELVARN_PERSIST_FAIL_STAGE", f"  {stage.upper()} ")
    with pytest.raises(OSError, match=f"^Injected persist failpoint at {stage}$"):
        h.persist()
    monkeypatch.delenv("QUELVARN_PERSIST_FAIL_STAGE")
    published = stage != "manifest-removed"
    if published:
        # Half published: this handle stops, and so does every other writer of the store.
        with pytest.raises(quelvarn.RecoveryRequiredError, match="checkpoint publication was interrupted"):
            h.add("more", "x")
        with pytest.raises(quelvarn.RecoveryRequiredError, match="an interrupted checkpoint needs a writable reopen"):
            peer.add("more", "x")
        assert flag_byte(store) == b"\x01"
        assert os.path.exists(os.path.join(store, "checkpoint.pending"))
        with pytest.raises(quelvarn.TransientStateError, match="a checkpoint is publishing"):
            quelvarn.Quelvarn(store, open_readonly_wal=True)
    else:
        assert answers(h) == expected  # nothing published: the handle goes on
        h.add("more", "still writable")
        h.delete("more")
    del h, peer

    h = quelvarn.Quelvarn(store)
    assert answers(h) == expected
    assert flag_byte(store) == b"\x00"
    assert not os.path.exists(os.path.join(store, "checkpoint.pending"))
    h.add("after", "after recovery")
    h.persist()
    del h
    h = quelvarn.Quelvarn(store)
    assert h.count() == expected["count"] + 1 and h.get_content("after") == "after recovery"


# Runs checkpoints between writes until killed; reports each acknowledged write.
PERSISTER = """
import sys
import quelvarn
h = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0)
out = sys.stdout
for i in range(100000):
    h.add(f"d{i}", f"document {i} alpha")
    out.write(f"{i}\\n"); out.flush()
    if i % 3 == 2:
        h.persist()
"""


def test_kill_during_checkpoints_loses_nothing(tmp_path):
    rng = random.Random(5)
    for trial in range(6):
        store = str(tmp_path / f"store{trial}")
        proc = subprocess.Popen([sys.executable, "-c", PERSISTER, store], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        acked = 0
        while acked < 30 + rng.randrange(60):
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            acked = int(line) + 1
        time.sleep(rng.uniform(0, 0.004))
        proc.send_signal(signal.SIGKILL)
        acked = max([acked] + [int(line) + 1 for line in proc.stdout.read().splitlines()])
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

        h = quelvarn.Quelvarn(store)
        n = h.count()
        # Every acknowledged add is there once; the one in flight may be too.
        assert n in (acked, acked + 1), (trial, n, acked)
        assert [h.get_content(f"d{i}") for i in range(n)] == [f"document {i} alpha" for i in range(n)]
        assert len(h.search_bm25("alpha", limit=1000)) == n
        assert not os.path.exists(os.path.join(store, "checkpoint.pending"))
        assert flag_byte(store) == b"\x00"
        h.add("after", "after the kill")
        h.persist()
        del h
        assert quelvarn.Quelvarn(store).count() == n + 1


# Opens a handle, says so, and checkpoints through it when told to.
LATE_PERSISTER = """
import sys
import quelvarn
h = quelvarn.Quelvarn(sys.argv[1])
print("open", flush=True)
sys.stdin.readline()
try:
    h.persist()
    print("persisted", flush=True)
except OSError as e:
    print(str(e), flush=True)
"""


def test_a_stale_handle_does_not_checkpoint_over_a_peers(store_dir):
    refusal = ("Quelvarn: refusing to checkpoint — this handle is stale: another process checkpointed or vacuumed "
               "this collection")
    first = quelvarn.Quelvarn(store_dir)
    second = quelvarn.Quelvarn(store_dir)
    other = subprocess.Popen([sys.executable, "-c", LATE_PERSISTER, store_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline() == "open\n"
    first.add("a", "alpha")
    first.persist()
    with pytest.raises(OSError, match="^" + refusal):
        second.persist()
    out, _ = other.communicate("go\n", timeout=60)
    assert out.startswith(refusal), out
    # The peer's checkpoint is intact; a fresh handle may checkpoint again.
    del second
    third = quelvarn.Quelvarn(store_dir)
    assert third.get_content("a") == "alpha"
    third.persist()


@pytest.mark.parametrize("peer_write", [
    lambda h: h.add("x", "written by the peer"),
    lambda h: h.delete("a"),
], ids=["add", "delete"])
def test_a_handle_behind_a_peers_writes_does_not_checkpoint_them_away(store_dir, peer_write):
    first = quelvarn.Quelvarn(store_dir)
    first.add("a", "alpha")
    peer = quelvarn.Quelvarn(store_dir)
    peer_write(peer)
    expected = answers(peer)
    del peer
    # The checkpoint first takes in the peer's records, then writes them into snapshot.bin.
    first.persist()
    assert answers(first) == expected
    del first
    assert answers(quelvarn.Quelvarn(store_dir)) == expected


def test_deletes_kept_out_of_the_numeric_index_are_still_purged_after_a_checkpoint(store_dir, monkeypatch):
    # Large stores leave deleted ids in the numeric indexes for a later purge; the checkpoint
    # saves them there, so the reopened store still has them to purge, and then no more.
    monkeypatch.setenv("QUELVARN_REVERSE_REUSE_MAX_CAPACITY", "0")
    h = quelvarn.Quelvarn(store_dir)
    h.add_batch([f"d{i}" for i in range(10)], ["alpha"] * 10, metadatas=['{"n": %d}' % i for i in range(10)])
    h.delete("d3")
    h.persist()
    del h
    h = quelvarn.Quelvarn(store_dir)
    assert h.exists('{"n": 3}') is False
    assert h.prewarm_delete_path() is True
    assert h.prewarm_delete_path() is False
    h.persist()
    del h
    assert quelvarn.Quelvarn(store_dir).prewarm_delete_path() is False


# Adds documents and checkpoints every few, for as long as it runs.
CHECKPOINTER = """
import sys
import quelvarn
h = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0)
print("ready", flush=True)
for i in range(1000000):
    h.add(f"d{i}", f"document {i}")
    if i % 20 == 19:
        h.persist()
"""


def test_read_only_opens_beside_checkpoints_never_see_a_mixed_view(store_dir):
    quelvarn.Quelvarn(store_dir)  # the directory exists before the reader looks
    writer = subprocess.Popen([sys.executable, "-c", CHECKPOINTER, store_dir], stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"ready\n"
        opened = retried = 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                h = quelvarn.Quelvarn(store_dir, open_readonly_wal=True)
            except quelvarn.TransientStateError:
                retried += 1
                continue
            # Whatever moment it caught: a prefix of the writer's documents, with no gap.
            n = h.count()
            assert [h.get_content(f"d{i}") for i in range(n + 1)] == [f"document {i}" for i in range(n)] + [None]
            opened += 1
            del h
        assert opened > 0
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()


# ---------------------------------------------------------------------------------------------
# Automatic checkpoints

@pytest.mark.parametrize("auto", [True, False])
def test_log_past_its_threshold_is_checkpointed_by_the_write(store_dir, monkeypatch, auto):
    monkeypatch.setenv("QUELVARN_PERSIST_WAL_THRESHOLD_BYTES", "4000")
    h = quelvarn.Quelvarn(store_dir, auto_persist_wal=auto)
    for i in range(200):
        h.add(f"d{i}", f"document {i} " + "word " * 5)
    wal = os.path.getsize(os.path.join(store_dir, "wal.bin"))
    if auto:
        assert wal < 4000 and os.path.exists(os.path.join(store_dir, "snapshot.bin"))
    else:
        assert wal > 4000 and not os.path.exists(os.path.join(store_dir, "snapshot.bin"))
    del h
    h = quelvarn.Quelvarn(store_dir)
    assert h.count() == 200 and len(h.search_bm25("word", limit=500)) == 200


def test_a_failed_automatic_checkpoint_reports_but_keeps_the_write(store_dir, monkeypatch):
    monkeypatch.setenv("QUELVARN_PERSIST_WAL_THRESHOLD_BYTES", "1")
    monkeypatch.setenv("QUELVARN_PERSIST_FAIL_STAGE", "manifest-removed")
    h = quelvarn.Quelvarn(store_dir)
    with pytest.raises(OSError, match="^Injected persist failpoint at manifest-removed$"):
        h.add("a", "alpha")
    assert h.get_content("a") == "alpha"
    del h
    monkeypatch.delenv("QUELVARN_PERSIST_FAIL_STAGE")
    assert quelvarn.Quelvarn(store_dir).get_content("a") == "alpha"


# ---------------------------------------------------------------------------------------------
# The older layout without term frequencies

def test_downgraded_store_opens_and_scores_through_the_fallback(built):
    store, _ = built
    h = quelvarn.Quelvarn(store)
    h.persist()
    ranked = [r[0] for r in h.search_bm25("alpha beta", limit=50)]
    plain = [r[0] for r in h.search("alpha", limit=50)]
    del h
    quelvarn._downgrade_snapshot_to_legacy_v3(store)
    assert not os.path.exists(os.path.join(store, "integrity.bin"))
    h = quelvarn.Quelvarn(store)
    got = h.search_bm25("alpha beta", limit=50)
    assert sorted(r[0] for r in got) == sorted(ranked)
    assert all(r[1] > 0 for r in got)
    assert [r[0] for r in h.search("alpha", limit=50)] == plain
    # It checkpoints back into the current layout.
    h.add("new", "alpha beta new")
    h.persist()
    del h
    assert quelvarn.Quelvarn(store).get_content("new") == "alpha beta new"


def test_downgrade_without_a_snapshot_raises(store_dir):
    quelvarn.Quelvarn(store_dir).add("a", "alpha")
    with pytest.raises(OSError, match="^no snapshot$"):
        quelvarn._downgrade_snapshot_to_legacy_v3(store_dir)


# ---------------------------------------------------------------------------------------------
# File generations for callers that watch a store

def test_storage_signature_follows_the_log_and_the_snapshot(store_dir):
    h = quelvarn.Quelvarn(store_dir)
    wal, snap = h.storage_signature()
    st = os.stat(os.path.join(store_dir, "wal.bin"))
    assert wal == (st.st_dev, st.st_ino, 0, st.st_mtime_ns, st.st_ctime_ns) and snap is None
    h.add("a", "alpha")
    assert h.storage_signature()[0][2] > 0
    h.persist()
    wal, snap = h.storage_signature()
    st = os.stat(os.path.join(store_dir, "snapshot.bin"))
    assert wal[2] == 0 and snap == (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    assert h.storage_generation() == (0, (wal, snap))


@pytest.mark.parametrize("text, version", [
    ("7", 7), (" -12\n", -12), ("+3", 3), ("12x", 0), ("", 0), ("-", 0),
    (str(2**127 - 1), 2**127 - 1), (str(-2**127), -2**127), (str(2**127), 0),
])
def test_storage_generation_reads_the_version_counter(store_dir, text, version):
    h = quelvarn.Quelvarn(store_dir)
    assert h.storage_generation()[0] == 0  # no .version at all
    with open(os.path.join(store_dir, ".version"), "w") as f:
        f.write(text)
    assert h.storage_generation()[0] == version
