"""Acknowledged writes survive SIGKILL: child processes write and report each acknowledgement,
the test kills them at random moments and reopens the store."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import quelvarn
import storeutil
import walfile

# Reports "ready" once open, then the index of every operation as soon as it returned, and
# waits for the kill after the last one.
# Every document also gets a title and metadata derived from its text, so all four record
# files hold something to check.
DERIVED = """
import json
def title_of(text):
    return text.split()[0].upper()
def metadata_of(text):
    return json.dumps({"len": len(text), "last": text.split()[-1]})
"""

WRITER = DERIVED + """
import json, sys
import quelvarn
store, ops_path, interval = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(ops_path) as f:
    ops = json.load(f)
h = quelvarn.Quelvarn(store, wal_sync_interval_ms=interval)
out = sys.stdout
out.write("ready\\n"); out.flush()
for i, (kind, *args) in enumerate(ops):
    if kind == "add":
        id, text = args
        h.add(id, text, title=title_of(text), metadata=metadata_of(text))
    elif kind == "batch":
        ids, texts = args
        h.add_batch(ids, texts, titles=[title_of(t) for t in texts], metadatas=[metadata_of(t) for t in texts])
    else:
        h.delete(*args)
    out.write(f"{i}\\n"); out.flush()
sys.stdin.read()
"""
exec(DERIVED)

WORDS = ["alpha", "beta", "gamma", "delta", "grüße", "日本", "naïve", "ø", "🎉", "zeta", "eta", "theta"]


class Writer:
    """A child process running WRITER over a list of operations."""

    def __init__(self, tmp_path, store, ops, interval):
        ops_path = tmp_path / "ops.json"
        ops_path.write_text(json.dumps(ops))
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, store, str(ops_path), json.dumps(interval)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.acked = 0
        assert self._line() == b"ready\n", self.proc.stderr.read()

    def _line(self):
        return self.proc.stdout.readline()

    def wait_for_acks(self, n):
        while self.acked < n:
            line = self._line()
            assert line, self.proc.stderr.read()
            self.acked = int(line) + 1

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        # The pipe keeps what the child printed before it died: those writes had returned.
        for line in self.proc.stdout.read().splitlines():
            self.acked = int(line) + 1
        self.proc.wait(timeout=30)
        assert self.proc.returncode == -signal.SIGKILL
        err = self.proc.stderr.read()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def make_ops(rng, n):
    """A random mix of writes, including ones that must change nothing."""
    live, used, ops = {}, set(), []

    def new_id():
        id = f"d{len(used)}"
        used.add(id)
        return id

    def text(i, id):
        return f"{id} v{i} " + " ".join(rng.choices(WORDS, k=rng.randint(1, 12)))

    for i in range(n):
        roll = rng.random()
        dead = sorted(used - set(live))
        if roll < 0.35 or not live:
            id = new_id()
            ops.append(["add", id, text(i, id)])
        elif roll < 0.55:
            ids = [new_id() for _ in range(rng.randint(1, 4))]
            # An id repeated in the batch, and one that is already live: both are skipped.
            ids.append(rng.choice(ids))
            ids.insert(rng.randrange(len(ids) + 1), rng.choice(sorted(live)))
            ops.append(["batch", ids, [text(i, id) for id in ids]])
        elif roll < 0.75:
            ops.append(["delete", rng.choice(sorted(live))])
        elif roll < 0.85 and dead:
            id = rng.choice(dead)
            ops.append(["add", id, text(i, id)])  # re-added after a delete, with new content
        elif roll < 0.93:
            id = rng.choice(sorted(live))
            ops.append(["add", id, text(i, id) + " (live id: ignored)"])
        else:
            ops.append(["delete", f"absent-{i}"])
        live = apply(live, ops[-1])
    return ops


def add_record(id, text):
    """The log record the writer appends for `add(id, text)`."""
    return walfile.add(id, text, title=title_of(text), metadata=metadata_of(text))


def ids_of(op):
    return op[1] if op[0] == "batch" else [op[1]]


def apply(state, op, limit=None):
    """The documents after `op`; `limit` keeps only the first documents a batch really adds."""
    state = dict(state)
    if op[0] == "delete":
        state.pop(op[1], None)
        return state
    ids, texts = (op[1], op[2]) if op[0] == "batch" else ([op[1]], [op[2]])
    added = 0
    for id, text in zip(ids, texts):
        if id in state or (limit is not None and added == limit):
            continue
        state[id] = text
        added += 1
    return state


def possible_states(ops, acked):
    """Every acknowledged operation, plus any prefix of the one that was in flight."""
    state = {}
    for op in ops[:acked]:
        state = apply(state, op)
    if acked == len(ops):
        return [state]
    op = ops[acked]
    n = len(op[1]) if op[0] == "batch" else 1
    return [state] + [apply(state, op, k) for k in range(1, n + 1)]


def observed(h, ops):
    """The live documents by id, after checking that each one's title and metadata are its own."""
    universe = {id for op in ops for id in ids_of(op)} | {"after-crash"}
    seen = {}
    for id, text, title, metadata in h.retrieve_items("{}"):
        assert id in universe and id not in seen, id
        assert (title, json.loads(metadata)) == (title_of(text), json.loads(metadata_of(text))), id
        seen[id] = text
    for id in universe:
        assert h.get_content(id) == seen.get(id), id
    return seen


def add_ops(n):
    return [["add", f"d{i}", f"d{i} " + " ".join(WORDS[(i + k) % len(WORDS)] for k in range(i % 7 + 1))]
            for i in range(n)]


def batch_ops(n, size=25):
    ops = []
    for b in range(n):
        ids = [f"d{b}-{j}" for j in range(size)]
        ops.append(["batch", ids, [f"{id} " + " ".join(WORDS[: (b + j) % 9 + 1]) for j, id in enumerate(ids)]])
    return ops


def crash_trial(tmp_path, seed, interval=0, ops=None):
    rng = random.Random(seed)
    store = str(tmp_path / f"store-{seed}-{interval}")
    ops = make_ops(rng, 40) if ops is None else ops
    child = Writer(tmp_path, store, ops, interval=interval)
    child.wait_for_acks(rng.randrange(len(ops)))
    # Kill at once or a little later, so the moment falls inside a write now and then.
    time.sleep(rng.choice([0, 0, rng.uniform(0, 0.003)]))
    child.kill()
    where = f"seed {seed}, interval {interval}: {child.acked} acknowledged, next op {ops[child.acked:child.acked + 1]}"

    h = quelvarn.Quelvarn(store)
    seen = observed(h, ops)
    # A kill, unlike a power loss, costs no acknowledged write even inside a sync interval.
    assert seen in possible_states(ops, child.acked), where
    # Nothing counted twice: the live count is exactly the distinct documents found.
    assert h.count() == len(seen), where

    # Whatever the dead writer left past the recovered documents is reserve again: the store
    # takes writes at once and after further reopens, and nothing stale is read back.
    text = "after-crash written after recovery"
    h.add("after-crash", text, title=title_of(text), metadata=metadata_of(text))
    del h
    for _ in range(2):
        h = quelvarn.Quelvarn(store, wal_sync_interval_ms=interval)
        assert observed(h, ops) == {**seen, "after-crash": text}, where
        assert h.count() == len(seen) + 1, where
        assert [r[0] for r in h.search_bm25("recovery")] == ["after-crash"], where
        h.delete("after-crash")
        h.add("after-crash", text, title=title_of(text), metadata=metadata_of(text))
        del h


# The default interval (None) leaves the data files ahead of the log whenever a write is
# buffered at the kill; interval 0 has the log written first.
@pytest.mark.parametrize("interval", [0, None])
@pytest.mark.parametrize(
    "ops", [None, add_ops(400), batch_ops(80)], ids=["mixed writes", "add loop", "add_batch loop"]
)
def test_acknowledged_writes_survive_kill(tmp_path, interval, ops):
    for seed in range(3):
        crash_trial(tmp_path, seed, interval, ops)


@pytest.mark.slow
@pytest.mark.parametrize("interval", [0, None])
def test_acknowledged_writes_survive_kill_many_times(tmp_path, interval):
    base = random.SystemRandom().randrange(1 << 30)
    for seed in range(base, base + 50):
        crash_trial(tmp_path, seed, interval)


def test_synchronous_write_is_in_the_file_when_it_returns(tmp_path):
    store = str(tmp_path / "store")
    ops = [["add", "a", "alpha"], ["delete", "a"], ["batch", ["b", "c"], ["bee", "sea"]]]
    child = Writer(tmp_path, store, ops, interval=0)
    child.wait_for_acks(len(ops))
    child.kill()
    with open(os.path.join(store, "wal.bin"), "rb") as f:
        assert f.read() == b"".join([add_record("a", "alpha"), walfile.delete("a"), add_record("b", "bee"),
                                     add_record("c", "sea")])


def test_background_sync_writes_a_burst_within_the_interval(tmp_path):
    store = str(tmp_path / "store")
    ids = [f"d{i}" for i in range(200)]
    ops = [["add", id, f"burst document {id}"] for id in ids]
    logical_end = sum(len(add_record(id, f"burst document {id}")) for id in ids)
    child = Writer(tmp_path, store, ops, interval=None)  # the default interval, 250 ms
    child.wait_for_acks(len(ops))
    acked_at = time.monotonic()
    wal = os.path.join(store, "wal.bin")
    # 250 ms plus a flusher tick is the bound; the margin only absorbs a busy machine.
    while os.path.getsize(wal) < logical_end and time.monotonic() - acked_at < 2.0:
        time.sleep(0.005)
    assert os.path.getsize(wal) == logical_end
    child.kill()  # no clean close: only the background sync can have written the burst

    h = quelvarn.Quelvarn(store)
    assert h.count() == len(ids)
    assert h.get_content("d199") == "burst document d199"


def test_forked_child_never_writes_the_parents_buffered_records(store_dir):
    # The parent's add is still in its log buffer when it forks. The parent then deletes the
    # document and closes; only afterwards does the child drop its copy of the handle. Were
    # the child to flush the inherited buffer, the add would land after the delete and the
    # document would come back on the next open.
    h = quelvarn.Quelvarn(store_dir, wal_sync_interval_ms=60000)
    h.add("keep", "stays")
    h.add("a", "parent's document")
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        try:
            os.close(go_w)
            os.read(go_r, 1)
            del h
        finally:
            os._exit(0)
    os.close(go_r)
    h.delete("a")
    del h  # flushes and syncs the parent's records
    wal = os.path.join(store_dir, "wal.bin")
    size_after_parent = os.path.getsize(wal)
    os.write(go_w, b"x")
    os.close(go_w)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert os.path.getsize(wal) == size_after_parent
    reopened = quelvarn.Quelvarn(store_dir)
    assert reopened.get_content("a") is None
    assert reopened.get_content("keep") == "stays"
    assert reopened.count() == 1


# ---------------------------------------------------------------------------------------------
# A log that lost its tail (a power cut inside the sync interval, a torn last record) while the
# data files kept every record written for it.

CUT_RECORDS = [
    ["add", "a", "a applewood first"],
    ["add", "b", "b birchwood"],
    ["add", "c", "c cedarwood"],  # c and d are one add_batch
    ["add", "d", "d dogwood"],
    ["delete", "a"],
    ["add", "e", "e elmwood"],
    ["add", "a", "a ashwood again"],
    ["delete", "c"],
]
CUTS = [(k, where) for k in range(len(CUT_RECORDS) + 1) for where in ("boundary", "in header", "in payload")
        if where == "boundary" or k < len(CUT_RECORDS)]


@pytest.fixture(scope="module")
def full_store(tmp_path_factory):
    """A store written through every record of CUT_RECORDS and closed cleanly."""
    path = str(tmp_path_factory.mktemp("cut") / "store")
    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
    for kind, id, *text in CUT_RECORDS[:2]:
        h.add(id, text[0], title=title_of(text[0]), metadata=metadata_of(text[0]))
    texts = [CUT_RECORDS[2][2], CUT_RECORDS[3][2]]
    h.add_batch(["c", "d"], texts, titles=[title_of(t) for t in texts], metadatas=[metadata_of(t) for t in texts])
    h.delete("a")
    for id in ("e", "a"):
        text = next(r[2] for r in reversed(CUT_RECORDS) if r[0] == "add" and r[1] == id)
        h.add(id, text, title=title_of(text), metadata=metadata_of(text))
    h.delete("c")
    del h
    records = [add_record(r[1], r[2]) if r[0] == "add" else walfile.delete(r[1]) for r in CUT_RECORDS]
    assert storeutil.wal_bytes(path) == b"".join(records)
    return path, [len(r) for r in records]


@pytest.mark.parametrize("k, where", CUTS, ids=[f"{k} records, cut {where}" for k, where in CUTS])
def test_log_cut_behind_the_data_files_reopens_writable(tmp_path, capfd, full_store, k, where):
    src, sizes = full_store
    store = str(tmp_path / "store")
    subprocess.run(["cp", "-r", "--sparse=always", src, store], check=True)
    cut = sum(sizes[:k]) + {"boundary": 0, "in header": 5, "in payload": walfile.HEADER + 3}[where]
    os.truncate(os.path.join(store, "wal.bin"), cut)
    capfd.readouterr()

    expected = {}
    for kind, id, *text in CUT_RECORDS[:k]:
        expected = apply(expected, [kind, id, *text])
    h = quelvarn.Quelvarn(store)
    err = capfd.readouterr().err
    assert ("Truncating to the last valid entry" in err) == (where != "boundary"), err
    assert observed(h, CUT_RECORDS) == expected
    assert os.path.getsize(os.path.join(store, "wal.bin")) == sum(sizes[:k])

    text = "after-crash written after the cut"
    h.add("after-crash", text, title=title_of(text), metadata=metadata_of(text))
    del h
    h = quelvarn.Quelvarn(store)
    assert observed(h, CUT_RECORDS) == {**expected, "after-crash": text}
    assert h.count() == len(expected) + 1
    # Words of the records the log lost are nowhere, not even through the stale bytes.
    for word in ("applewood", "birchwood", "cedarwood", "dogwood", "elmwood", "ashwood", "cut"):
        assert {r[0] for r in h.search_bm25(word)} == {i for i, t in {**expected, "after-crash": text}.items()
                                                      if word in t.split()}, word
    h.add("one-more", "one more")
    assert h.count() == len(expected) + 2
