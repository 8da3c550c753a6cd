"""Read-only handles following a writer: refresh_readonly applies exactly what the writer
acknowledged, never a half-written record, never a view mixing two checkpoints, and never
changes a file."""

import gc
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import quelvarn


def follower(path):
    return quelvarn.Quelvarn(path, open_readonly_wal=True)


def live_ids(store):
    return sorted(row[0] for row in store.retrieve_items('{"all": 1}'))


def add(store, doc_id, text):
    store.add(doc_id, text, metadata='{"all": 1}')


def test_refresh_follows_adds_and_deletes_and_goes_stale_at_a_checkpoint(store_dir):
    w = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    add(w, "a", "alpha words")
    r = follower(store_dir)
    assert w.refresh_readonly() is False  # a writable handle has nothing to follow
    assert r.refresh_readonly() is True and live_ids(r) == ["a"]

    add(w, "b", "beta words")
    w.delete("a")
    assert r.refresh_readonly() is True
    assert live_ids(r) == ["b"]
    assert [row[0] for row in r.search("beta")] == ["b"]
    assert r.get_content("b") == "beta words" and r.get_content("a") is None

    w.persist()
    add(w, "c", "gamma words")
    # A vacuum replaces every data file as well; the follower learns it the same way.
    r2 = follower(store_dir)
    w.delete("c")
    assert w.vacuum() is True
    assert r2.refresh_readonly() is False
    assert live_ids(follower(store_dir)) == ["b"]
    add(w, "c", "gamma words")
    # The log was emptied and snapshot.bin replaced: this view cannot be brought forward.
    assert r.refresh_readonly() is False
    assert r.refresh_readonly() is False
    assert live_ids(r) == ["b"]
    assert live_ids(follower(store_dir)) == ["b", "c"]


def test_a_record_still_being_written_is_applied_only_once_complete(store_dir):
    w = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    add(w, "a", "first")
    wal = os.path.join(store_dir, "wal.bin")
    before = os.path.getsize(wal)
    add(w, "b", "second")
    del w
    gc.collect()
    with open(wal, "rb") as f:
        whole = f.read()
    record = whole[before:]
    # The follower opens while the writer is half way through appending "b".
    with open(wal, "r+b") as f:
        f.truncate(before + len(record) // 2)
    r = follower(store_dir)
    assert live_ids(r) == ["a"]
    assert r.refresh_readonly() is True and live_ids(r) == ["a"]
    with open(wal, "r+b") as f:
        f.seek(before + len(record) // 2)
        f.write(record[len(record) // 2:])
    assert r.refresh_readonly() is True and live_ids(r) == ["a", "b"]


def test_a_damaged_record_in_the_new_tail_is_an_error_and_applies_nothing(store_dir):
    w = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    add(w, "a", "first")
    r = follower(store_dir)
    wal = os.path.join(store_dir, "wal.bin")
    before = os.path.getsize(wal)
    add(w, "b", "second")
    add(w, "c", "third")
    with open(wal, "r+b") as f:
        f.seek(before + 14)  # inside the payload of "b", which "c" follows intact
        byte = f.read(1)
        f.seek(before + 14)
        f.write(bytes([byte[0] ^ 0xFF]))
    with pytest.raises(OSError, match="is corrupt at byte"):
        r.refresh_readonly()
    assert live_ids(r) == ["a"]


@pytest.mark.parametrize("marker, message", [
    ("checkpoint.pending", "a checkpoint is publishing"),
    ("vacuum.journal", "a vacuum is committing on this store"),
])
def test_publication_in_progress_refuses_opens_and_refreshes(store_dir, marker, message):
    w = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0)
    add(w, "a", "first")
    r = follower(store_dir)
    add(w, "b", "second")
    path = os.path.join(store_dir, marker)
    with open(path, "wb") as f:
        f.write(b"x")
    with pytest.raises(quelvarn.TransientStateError, match=message):
        follower(store_dir)
    # Nothing of a generation that may be changing under it is applied.
    assert r.refresh_readonly() is False
    assert live_ids(r) == ["a"]
    os.remove(path)


def store_fingerprint(path):
    out = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        with open(full, "rb") as f:
            out[name] = (os.stat(full).st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return out


WRITER = textwrap.dedent("""
    import json, random, sys
    import quelvarn
    path, log, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rnd = random.Random(seed)
    w = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
    live = set()
    with open(log, "w") as out:
        def ack(op):
            out.write(json.dumps([op, sorted(live)]) + "\\n")
            out.flush()
        ack("open")
        for i in range(400):
            roll = rnd.random()
            if roll < 0.04:
                w.vacuum()
                ack("vacuum")
            elif roll < 0.08:
                w.persist()
                ack("persist")
            elif roll < 0.3 and live:
                victim = rnd.choice(sorted(live))
                w.delete(victim)
                live.discard(victim)
                ack("delete")
            elif roll < 0.4:
                ids = [f"d{i}-{k}" for k in range(5)]
                w.add_batch(ids, [f"word{i % 7} batch" for _ in ids], metadatas=['{"all": 1}'] * 5)
                live.update(ids)
                ack("batch")
            else:
                w.add(f"d{i}", f"word{i % 7} single", metadata='{"all": 1}')
                live.add(f"d{i}")
                ack("add")
""")


def test_a_follower_beside_a_writer_process_only_ever_shows_acknowledged_states(store_dir, tmp_path):
    add(quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=0), "seed", "word0 first")
    gc.collect()
    log = tmp_path / "acks.jsonl"
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    proc = subprocess.Popen([sys.executable, str(script), store_dir, str(log), "7"])
    r = follower(store_dir)
    seen_index = 0  # the follower never goes back to an older acknowledged state
    stale, refreshes = 0, 0

    def states():
        if not log.exists():
            return []
        lines = log.read_text().splitlines()
        return [sorted(set(json.loads(line)[1]) | {"seed"}) for line in lines if line.endswith("]")]

    while True:
        done = proc.poll() is not None
        fresh = r.refresh_readonly()
        refreshes += 1
        if not fresh:
            stale += 1
            while True:
                try:
                    r = follower(store_dir)
                    break
                except quelvarn.TransientStateError:
                    continue
        ids = live_ids(r)
        # The view must be a state the writer reached, at or after the last one seen. The
        # writer records a state just after its call returns, so a view can run ahead of the
        # record by one write for a moment.
        for _ in range(200):
            acked = states()
            matches = [k for k in range(seen_index, len(acked)) if acked[k] == ids]
            if matches or proc.poll() is not None and len(acked) == len(states()):
                break
            time.sleep(0.005)
        assert matches, f"follower shows {ids}, never acknowledged at or after state {seen_index}"
        seen_index = matches[0]
        if done:
            break
    assert proc.returncode == 0
    assert r.refresh_readonly() in (True, False)
    final = states()[-1]
    assert live_ids(follower(store_dir)) == final
    assert stale >= 1 and refreshes > stale  # it followed by refreshing, and reopened after checkpoints

    # The follower itself changes nothing on disk.
    gc.collect()
    before = store_fingerprint(store_dir)
    r = follower(store_dir)
    r.refresh_readonly()
    r.search("word3")
    del r
    gc.collect()
    assert store_fingerprint(store_dir) == before
