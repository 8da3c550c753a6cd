#!/usr/bin/env python3
"""Crash matrix: random workloads killed at random moments, or cut back to an earlier log
end as a power failure would leave them, then reopened and compared with a model.

    .venv/bin/python scripts/crash_matrix.py --trials 250 --mode both --sync both --seed 1 [--jobs 2]

Each trial runs one to three rounds on one store. A round starts a child process (this
script in "child" mode) that opens the store and runs a seeded workload of add, add_batch,
delete, delete_by_filter, persist and vacuum, writing "B i" to an ack log before each call and
"A i" after it returns. Then:

- kill: the child gets SIGKILL at a random moment. Every acknowledged operation must be in
  the reopened store, of the one in flight a prefix of its documents (see below), nothing else.
- power: the child finishes, is killed, and wal.bin is cut back to a random earlier length
  (an operation boundary, a record boundary or any byte), leaving the data files ahead of the
  log. The reopened store must hold exactly what the remaining records say: every operation
  up to the last checkpoint, then the operations whose records survived.

After either, the store must open writable, hold exactly the expected documents (content,
title, metadata), pass verify_integrity, answer searches with exactly the ids a scan of the
model finds, take a write and a checkpoint, and reopen with all of it.

An add_batch or delete_by_filter logs one record per document, and a crash inside one (it
was never acknowledged) may leave the records of its first documents: with --batches prefix
(the default, what the store promises; re-running the call is safe since live ids are
skipped) the documents of the surviving records are accepted and counted; --batches atomic
demands all or nothing. Some batches are larger than 256 KiB of log unless --no-bulk.

A failing trial prints its seed, the expected and found states, and keeps its directory:
round-N/crashed is the store as the crash left it (before any reopen), round-N/ops.json and
ack.log what ran, round-N/expect.json what was accepted. `crash_matrix.py recheck
DIR/round-N` reopens a fresh copy of that crashed store against the same expectation, which
replays a kill failure deterministically; power trials also rerun exactly from their seed
(`--mode power --sync X --seed S --first-trial T --trials 1`).
"""
import argparse
import functools
import json
import multiprocessing
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

VOCAB = ["amber", "birch", "cedar", "dune", "ember", "fjord", "grove", "heath", "inlet", "juniper", "kelp",
         "larch"]
GROUPS = 5
# delete_by_filter shapes; the model below evaluates them with the same meaning.
FILTER_SHAPES = ("eq", "in", "gte")
# Automatic checkpoints every few kilobytes of log (None: the library's default, effectively never).
THRESHOLDS = [1500, 6000, 20000, None]
REC_MAGIC = b"QWR2"
REC_HEADER = 12
CHILD_TIMEOUT_S = 60.0


class Failure(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The model. A document is [content, title or None, metadata JSON or None]; a state maps ids to
# documents. An operation's effects are its changes in the order it logs them: ("add", id, doc)
# or ("del", id); an operation with no effects writes no record.

def filter_json(shape, g):
    if shape == "eq":
        return json.dumps({"grp": g})
    if shape == "in":
        return json.dumps({"grp": {"$in": [g, (g + 2) % GROUPS]}})
    return json.dumps({"grp": {"$gte": g}})


def filter_matches(flt, metadata):
    if metadata is None:
        return False
    grp = json.loads(metadata).get("grp")
    cond = json.loads(flt)["grp"]
    if not isinstance(cond, dict):
        return grp == cond
    if "$in" in cond:
        return grp in cond["$in"]
    return grp is not None and grp >= cond["$gte"]


def effects(state, op):
    kind = op[0]
    if kind == "add":
        _, id, content, title, meta = op
        return [] if id in state else [("add", id, [content, title, meta])]
    if kind == "batch":
        _, ids, contents, titles, metas = op
        seen, out = set(state), []
        for id, content, title, meta in zip(ids, contents, titles, metas):
            if id not in seen:  # live ids and repeats within the batch are skipped
                seen.add(id)
                out.append(("add", id, [content, title, meta]))
        return out
    if kind == "delete":
        return [("del", op[1])] if op[1] in state else []
    if kind == "dbf":
        return [("del", id) for id, doc in state.items() if filter_matches(op[1], doc[2])]
    return []  # persist, vacuum: the documents stay what they were


def apply_effects(state, effs):
    state = dict(state)
    for e in effs:
        if e[0] == "add":
            state[e[1]] = e[2]
        else:
            state.pop(e[1], None)
    return state


def apply_op(state, op):
    return apply_effects(state, effects(state, op))


def normalized(doc):
    """What the store returns for a model document: no title reads as "", no metadata as {}."""
    content, title, meta = doc
    return [content, title if title is not None else "", meta if meta is not None else "{}"]


@functools.lru_cache(maxsize=8192)
def words_of(text):
    return set(re.findall(r"[a-z0-9]+", text.lower()))


def brute_search(state, words, flt=None):
    """Ids whose title or body holds every word (the plain search's conjunctive meaning)."""
    out = set()
    for id, doc in state.items():
        toks = words_of(doc[0]) | words_of(doc[1] or "")
        if all(w in toks for w in words) and (flt is None or filter_matches(flt, doc[2])):
            out.add(id)
    return out


class Workload:
    """Generates operations against the model, including ones that must change nothing: adds
    of live ids, deletes of absent ids, batches with repeats and live ids, re-adds of deleted
    ids with new content."""

    def __init__(self, rng, bulk):
        self.rng = rng
        self.bulk = bulk
        self.next_id = 0
        self.serial = 0
        self.used = []

    def new_id(self):
        id = f"d{self.next_id}"
        self.next_id += 1
        self.used.append(id)
        return id

    def doc(self, words=None):
        rng = self.rng
        self.serial += 1
        n = words or (rng.randint(200, 800) if rng.random() < 0.04 else rng.randint(1, 8))
        # The serial token makes every text unique, so a stale or misplaced record shows.
        content = " ".join(rng.choices(VOCAB, k=n)) + f" n{self.serial}"
        title = None if rng.random() < 0.4 else " ".join(rng.choices(VOCAB, k=rng.randint(1, 2))).title()
        meta = None
        if rng.random() < 0.85:
            meta = json.dumps({"grp": rng.randrange(GROUPS), "tag": rng.choice(VOCAB), "serial": self.serial})
        return [content, title, meta]

    def ops(self, state, n):
        rng, out = self.rng, []
        for _ in range(n):
            live = sorted(state)
            dead = sorted(set(self.used) - set(state))
            roll = rng.random()
            if roll < 0.40 or not live:
                id = rng.choice(dead) if dead and rng.random() < 0.15 else self.new_id()
                op = ["add", id, *self.doc()]
            elif roll < 0.55 and self.bulk and rng.random() < 0.1:
                # Records past 256 KiB reach the log in more than one write, and batches of 64
                # or more tokenize on a helper thread.
                ids = [self.new_id() for _ in range(rng.randint(100, 200))]
                docs = [self.doc(rng.randint(600, 1000)) for _ in ids]
                op = ["batch", ids, *[list(col) for col in zip(*docs)]]
            elif roll < 0.55:
                ids = [self.new_id() for _ in range(rng.randint(1, 6))]
                if rng.random() < 0.4:
                    ids.insert(rng.randrange(len(ids) + 1), rng.choice(ids))
                if rng.random() < 0.4:
                    ids.insert(rng.randrange(len(ids) + 1), rng.choice(live))
                docs = [self.doc() for _ in ids]
                op = ["batch", ids, *[list(col) for col in zip(*docs)]]
            elif roll < 0.78:
                op = ["delete", rng.choice(live)]
            elif roll < 0.84:
                op = ["dbf", filter_json(rng.choice(FILTER_SHAPES), rng.randrange(GROUPS))]
            elif roll < 0.865:
                op = ["persist"]
            elif roll < 0.88:
                op = ["vacuum"]
            elif roll < 0.94:
                op = ["add", rng.choice(live), *self.doc()]  # live id: ignored
            else:
                op = ["delete", f"absent{rng.randrange(1000)}"]
            out.append(op)
            state = apply_op(state, op)
        return out


# ---------------------------------------------------------------------------------------------
# The child: runs the operations and acknowledges each one.

def child_main(argv):
    store, ops_path, ack_path, sync = argv
    import quelvarn

    interval = None if sync == "default" else int(sync)
    with open(ops_path) as f:
        ops = json.load(f)
    wal = os.path.join(store, "wal.bin")

    def wal_size():
        try:
            return os.path.getsize(wal)
        except FileNotFoundError:
            return -1

    ack = open(ack_path, "w", buffering=1)
    h = quelvarn.Quelvarn(store, wal_sync_interval_ms=interval)
    os.write(1, b"r")
    for i, op in enumerate(ops):
        ack.write(f"B {i} {wal_size()}\n")
        kind, result = op[0], ""
        try:
            if kind == "add":
                h.add(op[1], op[2], title=op[3], metadata=op[4])
            elif kind == "batch":
                # A batch takes metadata texts only; "{}" is what a missing one is stored as.
                h.add_batch(op[1], op[2], titles=op[3], metadatas=[m if m is not None else "{}" for m in op[4]])
            elif kind == "delete":
                h.delete(op[1])
            elif kind == "dbf":
                result = h.delete_by_filter(op[1])
            elif kind == "vacuum":
                result = h.vacuum()
            else:
                h.persist()
        except Exception as e:
            ack.write(f"E {i} {type(e).__name__}: {e}\n".replace("\n", " ").rstrip() + "\n")
            raise
        ack.write(f"A {i} {wal_size()} {result}\n")
        os.write(1, b"a")
    os.write(1, b"d")
    sys.stdin.read()  # wait for the kill


def read_ack(path):
    """{"begun": [(i, wal size)], "acked": [(i, wal size, result)], "errors": [...]}; a torn
    last line is ignored."""
    out = {"begun": [], "acked": [], "errors": []}
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return out
    for line in text.split("\n")[:-1]:
        parts = line.split(" ")
        if parts[0] == "B":
            out["begun"].append((int(parts[1]), int(parts[2])))
        elif parts[0] == "A":
            out["acked"].append((int(parts[1]), int(parts[2]), parts[3]))
        elif parts[0] == "E":
            out["errors"].append(line)
    return out


# ---------------------------------------------------------------------------------------------
# Log records, read independently of the library.

def parse_records(data, start=0):
    """[(offset, end, effect)] of the whole records from `start`; stops at a torn tail."""
    out, pos = [], start
    while pos + REC_HEADER <= len(data):
        if data[pos:pos + 4] != REC_MAGIC:
            raise Failure(f"wal.bin: no record magic at byte {pos}")
        n, crc = struct.unpack_from("<II", data, pos + 4)
        end = pos + REC_HEADER + n
        if end > len(data):
            break
        payload = data[pos + REC_HEADER:end]
        if zlib.crc32(payload) != crc:
            raise Failure(f"wal.bin: CRC mismatch in the record at byte {pos}")
        out.append((pos, end, decode_payload(payload)))
        pos = end
    return out


def decode_payload(p):
    pos = 0

    def u32():
        nonlocal pos
        pos += 4
        return struct.unpack_from("<I", p, pos - 4)[0]

    def string():
        nonlocal pos
        n = struct.unpack_from("<Q", p, pos)[0]
        pos += 8 + n
        return p[pos - n:pos].decode("utf-8")

    def opt_string():
        nonlocal pos
        pos += 1
        return string() if p[pos - 1] else None

    tag = u32()
    if tag == 1:
        return ("del", string())
    id, content, title, meta = string(), string(), opt_string(), string()
    return ("add", id, [content, title, meta])


def same_effect(logged, modelled):
    if logged[0] != modelled[0] or logged[1] != modelled[1]:
        return False
    if logged[0] == "del":
        return True
    content, title, meta = modelled[2]
    return logged[2] == [content, title, meta if meta is not None else "{}"]


# ---------------------------------------------------------------------------------------------
# Checking a reopened store.

class StderrTo:
    """Sends file descriptor 2 to a file for a while (the library warns there on recovery)."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(fd, 2)
        os.close(fd)

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)


def state_diff(expected, found):
    lines = []
    for id in sorted(set(expected) | set(found), key=lambda s: (len(s), s)):
        e = normalized(expected[id]) if id in expected else None
        f = found.get(id)
        if e != f:
            lines.append(f"    {id}: expected {e!r}, found {f!r}")
    return "\n".join(lines) or "    (equal)"


def observe(h, universe):
    found = {}
    for id, content, title, meta in h.retrieve_items("{}"):
        if id in found:
            raise Failure(f"retrieve_items lists {id!r} twice")
        found[id] = [content, title, meta]
    for id in sorted(universe | set(found)):
        got = h.get_content(id)
        want = found[id][0] if id in found else None
        if got != want:
            raise Failure(f"get_content({id!r}) is {got!r}, retrieve_items says {want!r}")
    if h.count() != len(found):
        raise Failure(f"count() is {h.count()}, retrieve_items lists {len(found)} documents")
    return found


def check_searches(h, state, rng):
    limit = len(state) + 5
    queries = [[w] for w in rng.sample(VOCAB, 3)] + [rng.sample(VOCAB, 2)]
    for words in queries:
        flt = filter_json("eq", rng.randrange(GROUPS)) if rng.random() < 0.3 else None
        got = {r[0] for r in h.search(" ".join(words), filter=flt, limit=limit)}
        want = brute_search(state, words, flt)
        if got != want:
            raise Failure(f"search({' '.join(words)!r}, filter={flt}) returned {sorted(got)}, a scan finds "
                          f"{sorted(want)} (missing {sorted(want - got)}, extra {sorted(got - want)})")
    word = rng.choice(VOCAB)
    got = {r[0] for r in h.search_bm25(word, limit=limit)}
    if got != brute_search(state, [word]):
        raise Failure(f"search_bm25({word!r}) returned {sorted(got)}, a scan finds "
                      f"{sorted(brute_search(state, [word]))}")


def check_integrity(h, when):
    report = h.verify_integrity()
    if not report.get("ok"):
        raise Failure(f"verify_integrity() {when}: {json.dumps(report)[:2000]}")


def verify_store(store, candidates, labels, universe, sync, rng, stderr_path, probe_id, atomic=True):
    """Reopens `store`, requires it to equal one of `candidates` (model states), checks it
    fully and writes to it. Returns (index of the matched candidate, the new model state).
    Candidates labelled "torn: ..." hold part of an operation; with `atomic` matching one fails."""
    import quelvarn

    interval = None if sync == "default" else int(sync)
    with StderrTo(stderr_path):
        try:
            h = quelvarn.Quelvarn(store, wal_sync_interval_ms=interval)
        except Exception as e:
            raise Failure(f"reopen failed: {type(e).__name__}: {e}")
        try:
            found = observe(h, universe)
            # The length first: the parts of a large batch are many candidates of distinct sizes.
            matched = [i for i, c in enumerate(candidates)
                       if len(c) == len(found) and all(found.get(k) == normalized(v) for k, v in c.items())]
            if not matched:
                diffs = sorted((state_diff(c, found), i) for i, c in enumerate(candidates))
                diffs.sort(key=lambda d: d[0].count("\n"))
                text = "\n".join(f"  accepted state {i}, {labels[i]} ({len(candidates[i])} documents), differs in:\n{d}"
                                 for d, i in diffs[:3])
                more = f"\n  ({len(diffs) - 3} more accepted states differ more)" if len(diffs) > 3 else ""
                raise Failure(f"the reopened store ({len(found)} documents) matches no accepted state; the closest:\n"
                              f"{text}{more}")
            state = candidates[matched[0]]
            if atomic and labels[matched[0]].startswith("torn"):
                raise Failure(f"an operation the crash cut short is partly in the reopened store: {labels[matched[0]][6:]}")
            check_integrity(h, "after reopen")
            check_searches(h, state, rng)

            # Writable: a new document and a checkpoint, then everything again after reopening.
            words = " ".join(rng.choices(VOCAB, k=3))
            doc = [f"{words} {probe_id}", None, json.dumps({"grp": rng.randrange(GROUPS)})]
            h.add(probe_id, doc[0], title=doc[1], metadata=doc[2])
            h.persist()
            state = {**state, probe_id: doc}
        except Failure:
            raise
        except Exception as e:
            raise Failure(f"after reopen: {type(e).__name__}: {e}")
        finally:
            h = None
        try:
            h = quelvarn.Quelvarn(store, wal_sync_interval_ms=interval)
            found = observe(h, universe | {probe_id})
            if found != {k: normalized(v) for k, v in state.items()}:
                raise Failure(f"after a write, a checkpoint and a reopen the store differs:\n{state_diff(state, found)}")
            check_integrity(h, "after a write, a checkpoint and a reopen")
            check_searches(h, state, rng)
        except Failure:
            raise
        except Exception as e:
            raise Failure(f"second reopen: {type(e).__name__}: {e}")
        finally:
            h = None
    return matched[0], state


# ---------------------------------------------------------------------------------------------
# The parent side of one round.

def child_env(threshold):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUELVARN_")}
    env["QUELVARN_DISABLE_AUTO_PREWARM"] = "1"
    if threshold is not None:
        env["QUELVARN_PERSIST_WAL_THRESHOLD_BYTES"] = str(threshold)
    return env


class Child:
    def __init__(self, store, rdir, sync, threshold):
        self.rdir = rdir
        self.stderr = open(os.path.join(rdir, "child.stderr"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "child", store, os.path.join(rdir, "ops.json"),
             os.path.join(rdir, "ack.log"), sync],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=child_env(threshold))
        self.ready = False
        self.acks = 0
        self.done = False
        self.eof = False

    def _read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            raise Failure(f"child made no progress for {timeout} s (hung?)")
        data = os.read(self.proc.stdout.fileno(), 4096)
        if not data:
            self.eof = True
        for b in data:
            if b == ord("r"):
                self.ready = True
            elif b == ord("a"):
                self.acks += 1
            elif b == ord("d"):
                self.done = True

    def wait_for(self, acks):
        deadline = time.monotonic() + CHILD_TIMEOUT_S
        try:
            while not self.eof and not self.done and (not self.ready or self.acks < acks):
                self._read(max(0.01, deadline - time.monotonic()))
        except Failure:
            self.finish()
            raise
        if self.eof:
            rc = self.finish(kill=False)
            with open(os.path.join(self.rdir, "child.stderr"), "rb") as f:
                err = f.read().decode("utf-8", "replace")[-3000:]
            raise Failure(f"child exited (status {rc}) before the kill:\n{err}")

    def finish(self, kill=True):
        if kill and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=CHILD_TIMEOUT_S)
        for f in (self.proc.stdin, self.proc.stdout, self.stderr):
            f.close()
        return self.proc.returncode


def dedupe(states, labels):
    out, out_labels, seen = [], [], set()
    for st, label in zip(states, labels):
        key = frozenset((id, *doc) for id, doc in st.items())
        if key not in seen:
            seen.add(key)
            out.append(st)
            out_labels.append(label)
    return out, out_labels


def kill_round(tr, r, rdir, starts, ops):
    """Runs `ops` in a child and kills it at a random moment; returns the accepted states:
    every acknowledged op applied to a possible start, with or without the op in flight."""
    rng = tr.rng
    child = tr.child = Child(tr.store, rdir, tr.sync, tr.threshold)
    if rng.random() < 0.1:
        how = "early"  # possibly during start-up or the open's recovery
        time.sleep(rng.uniform(0, 0.06))
    else:
        # Now and then aim at the long calls (a checkpoint, a batch of many writes) to land inside.
        long_ops = [i for i, op in enumerate(ops) if op[0] in ("persist", "vacuum") or op[0] == "batch" and len(op[1]) > 50]
        target = rng.choice(long_ops) if long_ops and rng.random() < 0.3 else rng.randint(0, len(ops))
        child.wait_for(target)
        how = rng.choice(["at once", "within 2 ms", "within 20 ms"])
        time.sleep({"at once": 0, "within 2 ms": rng.uniform(0, 0.002),
                    "within 20 ms": rng.uniform(0, 0.02)}[how])
    rc = child.finish()
    ack = read_ack(os.path.join(rdir, "ack.log"))
    if ack["errors"] or rc != -signal.SIGKILL:
        raise Failure(f"child failed (exit {rc}): {ack['errors']}\n{tr.child_stderr(rdir)}")
    acked = len(ack["acked"])
    inflight = ops[acked] if len(ack["begun"]) > acked else None
    accepted, labels = [], []
    for start in consistent_starts(starts, ops, ack):
        state = start
        for op in ops[:acked]:
            state = apply_op(state, op)
        accepted.append(state)
        labels.append("acknowledged ops")
        effs = effects(state, inflight) if inflight is not None else []
        # A part of a multi-record op (its first records, in the order they are logged) is
        # accepted here only to name it precisely; --batches atomic then fails the trial.
        for k in range(1, len(effs)):
            accepted.append(apply_effects(state, effs[:k]))
            labels.append(f"torn: the in-flight op {acked} {inflight[0]} kept {k} of its {len(effs)} changes "
                          f"(up to {effs[k - 1][1]})")
        if effs:
            accepted.append(apply_effects(state, effs))
            labels.append("acknowledged ops + the op in flight")
    tr.note(r, f"kill {how}: {acked}/{len(ops)} acknowledged, in flight: {inflight[0] if inflight else None}")
    accepted, labels = dedupe(accepted, labels)
    big = inflight is not None and (inflight[0] == "persist" or inflight[0] == "batch" and len(inflight[1]) > 50)
    return accepted, labels, {f"killed in {'persist' if inflight[0] == 'persist' else 'bulk batch'}": 1} if big else {}


def consistent_starts(starts, ops, ack):
    """The possible start states under which every delete_by_filter the child ran returned
    what the model deletes; none is a failure."""
    out, why = [], None
    for start in starts:
        state = start
        for i, _, result in ack["acked"]:
            op = ops[i]
            if op[0] == "dbf" and int(result) != len(effects(state, op)):
                why = f"op {i} delete_by_filter({op[1]}) returned {result}, the model deletes {len(effects(state, op))}"
                break
            state = apply_op(state, op)
        else:
            out.append(start)
    if not out:
        raise Failure(why)
    return out


def power_round(tr, r, rdir, starts, ops):
    """Runs `ops` to the end, kills the child and cuts wal.bin back; returns the one accepted
    state, which the surviving records define."""
    rng = tr.rng
    child = tr.child = Child(tr.store, rdir, tr.sync, tr.threshold)
    child.wait_for(len(ops))
    rc = child.finish()
    ack = read_ack(os.path.join(rdir, "ack.log"))
    if ack["errors"] or rc != -signal.SIGKILL or len(ack["acked"]) != len(ops):
        raise Failure(f"child failed (exit {rc}, {len(ack['acked'])}/{len(ops)} acknowledged): "
                      f"{ack['errors']}\n{tr.child_stderr(rdir)}")
    assert len(starts) == 1, "a power round starts from a checked store"
    state = consistent_starts(starts, ops, ack)[0]

    # The log since the last checkpoint: operations after the last one that left it empty.
    before = {i: w for i, w in ack["begun"]}
    after = {i: w for i, w, _ in ack["acked"]}
    base = max([i for i in range(len(ops)) if after[i] == 0], default=-1)
    start_state = state
    for op in ops[:base + 1]:
        start_state = apply_op(start_state, op)
    wal_path = os.path.join(tr.store, "wal.bin")
    with open(wal_path, "rb") as f:
        data = f.read()
    records = parse_records(data)
    if records and records[-1][1] != len(data) or not records and data:
        raise Failure(f"wal.bin of a finished writer ends in a torn record ({len(data)} bytes)")

    # Each operation's records must be where its acknowledgement put them, and say what it did.
    spans, s = [], start_state
    for i in range(base + 1, len(ops)):
        lo, hi = before[i], after[i]
        if i == base + 1 and lo != 0 or spans and lo != spans[-1][2]:
            raise Failure(f"op {i} starts its records at byte {lo}, not where the previous op ended")
        logged = [rec for rec in records if lo <= rec[0] < hi]
        effs = effects(s, ops[i])
        if ops[i][0] == "dbf":
            ok = len(logged) == len(effs) and {e[1] for _, _, e in logged} == {e[1] for e in effs} and \
                all(e[0] == "del" for _, _, e in logged)
        else:
            ok = len(logged) == len(effs) and all(same_effect(rec[2], e) for rec, e in zip(logged, effs))
        if not ok or (logged and logged[-1][1] != hi):
            raise Failure(f"op {i} {ops[i][0]}: wal.bin bytes [{lo}, {hi}) hold {[e for _, _, e in logged]}, "
                          f"the model expects {effs}")
        spans.append((i, lo, hi, s, logged))
        s = apply_effects(s, effs)
    if (spans[-1][2] if spans else 0) != len(data):
        raise Failure(f"wal.bin holds {len(data)} bytes, the acknowledged ops account for "
                      f"{spans[-1][2] if spans else 0}")

    roll = rng.random()
    if roll < 0.35 or not records:
        cut, how = rng.choice([0] + [hi for _, _, hi, _, _ in spans]), "at an op boundary"
    elif roll < 0.7:
        cut, how = rng.choice([0] + [end for _, end, _ in records]), "at a record boundary"
    else:
        cut, how = rng.randint(0, len(data)), "at any byte"
    os.truncate(wal_path, cut)

    expected, torn, kept_ops = start_state, None, base + 1
    for i, lo, hi, s, logged in spans:
        if hi <= cut:
            expected, kept_ops = apply_effects(s, [e for _, _, e in logged]), i + 1
            continue
        part = [e for off, end, e in logged if end <= cut]
        if part:
            torn = f"the cut op {i} {ops[i][0]} kept {len(part)} of its {len(logged)} changes (up to {part[-1][1]})"
            expected = apply_effects(s, part)
        break
    tr.note(r, f"power cut {how}: wal.bin {len(data)} -> {cut} bytes; ops up to {kept_ops} of {len(ops)} "
               f"(checkpointed through op {base}){'; ' + torn if torn else ''}")
    return [expected], ["torn: " + torn if torn else "whole ops"], {}


# What the matched state says about the round, for the summary line.
STAT_OF = {"acknowledged ops": "in-flight op lost", "acknowledged ops + the op in flight": "in-flight op kept",
           "whole ops": "cut between ops", "torn": "op cut short, partly kept"}


def pack(states):
    """States as the first one plus each other's differences from it (they share most documents)."""
    first = states[0]
    return {"first": first, "others": [[{k: v for k, v in st.items() if first.get(k) != v},
                                        [k for k in first if k not in st]] for st in states[1:]]}


def unpack(packed):
    first = packed["first"]
    out = [first]
    for changed, removed in packed["others"]:
        st = {k: v for k, v in first.items() if k not in removed}
        st.update(changed)
        out.append(st)
    return out


def copy_store(src, dst):
    """A copy that keeps the data files' zero reserve sparse (a plain copy writes megabytes)."""
    if os.path.exists(src):
        subprocess.run(["cp", "-r", "--sparse=always", src, dst], check=True)


class Trial:
    def __init__(self, mode, sync, seed, trial, root, opts):
        self.mode, self.sync, self.seed, self.trial = mode, sync, seed, trial
        self.rng = random.Random(f"{seed}/{mode}/{sync}/{trial}")
        self.dir = os.path.join(root, f"{mode}-sync{sync}-t{trial}")
        self.store = os.path.join(self.dir, "store")
        self.opts = opts
        self.atomic = opts.get("batches", "atomic") == "atomic"
        self.log = []
        self.t0 = time.monotonic()
        self.child = None
        self.threshold = None
        self.round = 0

    def note(self, r, text):
        self.log.append(f"round {r} [{time.monotonic() - self.t0:.2f} s]: {text}")

    def child_stderr(self, rdir):
        with open(os.path.join(rdir, "child.stderr"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def run(self):
        rng = self.rng
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        work = Workload(rng, self.opts.get("bulk", True))
        starts, universe = [{}], set()
        stats = {}
        rounds = rng.randint(1, 3) if self.mode == "kill" else rng.randint(1, 2)
        for r in range(rounds):
            self.round = r
            rdir = os.path.join(self.dir, f"round-{r}")
            os.makedirs(rdir)
            self.threshold = rng.choice(THRESHOLDS)
            ops = work.ops(starts[0], rng.randint(20, 120))
            universe |= {id for op in ops if op[0] in ("add", "batch") for id in (op[1] if op[0] == "batch" else [op[1]])}
            with open(os.path.join(rdir, "ops.json"), "w") as f:
                json.dump(ops, f)
            self.note(r, f"{len(ops)} ops, checkpoint threshold {self.threshold}, "
                         f"{len(starts)} possible start state(s)")
            round_fn = kill_round if self.mode == "kill" else power_round
            accepted, labels, extra = round_fn(self, r, rdir, starts, ops)
            for k, v in extra.items():
                stats[k] = stats.get(k, 0) + v
            copy_store(self.store, os.path.join(rdir, "crashed"))
            # (Only from a few possible states: each is a start state for the next round's model.)
            if self.mode == "kill" and r + 1 < rounds and len(accepted) <= 3 and rng.random() < 0.3:
                # Left unchecked: the next child's open recovers it, and may be killed doing so.
                self.note(r, "not reopened here; the next child recovers it")
                starts = accepted
                continue
            probe = f"w{r}"
            with open(os.path.join(rdir, "expect.json"), "w") as f:
                json.dump({"sync": self.sync, "atomic": self.atomic, "accepted": pack(accepted), "labels": labels, "universe": sorted(universe), "probe": probe,
                           "rng": f"{self.seed}/{self.mode}/{self.sync}/{self.trial}/{r}"}, f)
            check_rng = random.Random(f"{self.seed}/{self.mode}/{self.sync}/{self.trial}/{r}")
            which, state = verify_store(self.store, accepted, labels, universe, self.sync, check_rng,
                                        os.path.join(rdir, "reopen.stderr"), probe, self.atomic)
            self.note(r, "reopened, checked, written to and reopened again")
            universe.add(probe)
            starts = [state]
            for key in ["rounds checked", STAT_OF.get(labels[which].split(":")[0]) if len(accepted) > 1 or
                        self.mode == "power" else None]:
                if key:
                    stats[key] = stats.get(key, 0) + 1
        return stats


def run_trial(job):
    mode, sync, seed, trial, root, opts = job
    t0 = time.monotonic()
    tr = Trial(mode, sync, seed, trial, root, opts)
    try:
        stats = tr.run()
        ok, message = True, ""
    except Failure as e:
        stats, ok, message = {}, False, str(e)
        err = os.path.join(tr.dir, f"round-{tr.round}", "reopen.stderr")
        if os.path.exists(err) and os.path.getsize(err):
            with open(err, "rb") as f:
                message += "\nlibrary messages during the reopen:\n" + f.read().decode("utf-8", "replace")[-2000:]
    except Exception as e:  # a harness fault is reported like a failure, with its trial
        import traceback
        stats, ok, message = {}, False, "harness error:\n" + traceback.format_exc()
    finally:
        if tr.child is not None and tr.child.proc.poll() is None:
            tr.child.finish()
    if ok and not opts.get("keep"):
        shutil.rmtree(tr.dir, ignore_errors=True)
    return {"mode": mode, "sync": sync, "seed": seed, "trial": trial, "round": tr.round, "ok": ok, "message": message,
            "log": tr.log, "dir": tr.dir, "stats": stats, "seconds": time.monotonic() - t0}


def recheck(rdir):
    """Reopens a fresh copy of a kept crashed store against its saved expectation."""
    with open(os.path.join(rdir, "expect.json")) as f:
        exp = json.load(f)
    tmp = tempfile.mkdtemp(prefix="crash-recheck-")
    store = os.path.join(tmp, "store")
    copy_store(os.path.join(rdir, "crashed"), store)
    try:
        which, _ = verify_store(store, unpack(exp["accepted"]), exp["labels"], set(exp["universe"]), exp["sync"],
                                random.Random(exp["rng"]), os.path.join(tmp, "reopen.stderr"), exp["probe"],
                                exp["atomic"])
        print(f"recheck passed (accepted state {which}); store copy in {tmp}")
        return 0
    except Failure as e:
        print(f"recheck FAILED: {e}\nstore copy in {tmp}")
        return 1


def format_failure(res, argv0):
    return "\n".join([
        f"FAIL {res['mode']} sync={res['sync']} seed={res['seed']} trial={res['trial']}",
        *(f"  {line}" for line in res["log"]),
        "  " + res["message"].replace("\n", "\n  "),
        f"  kept: {res['dir']}",
        f"  rerun: {argv0} --mode {res['mode']} --sync {res['sync']} --seed {res['seed']} "
        f"--first-trial {res['trial']} --trials 1" + ("  (kill timing varies between runs)" if res["mode"] == "kill" else ""),
        f"  recheck the crashed store: {argv0} recheck {res['dir']}/round-{res['round']}",
    ])


def module_build():
    import importlib.util
    path = importlib.util.find_spec("quelvarn").origin
    return path, os.stat(path).st_mtime


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "child":
        return child_main(argv[1:])
    if argv and argv[0] == "recheck":
        return recheck(argv[1])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--trials", type=int, default=20, help="trials per mode and sync setting")
    p.add_argument("--mode", choices=["kill", "power", "both"], default="both")
    p.add_argument("--sync", choices=["0", "default", "both"], default="both")
    p.add_argument("--seed", type=int, default=None, help="default: random, printed")
    p.add_argument("--first-trial", type=int, default=0)
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--dir", default=None, help="where trial directories go (default: a new temporary one)")
    p.add_argument("--keep", action="store_true", help="keep passing trials' directories too")
    p.add_argument("--batches", choices=["atomic", "prefix"], default="prefix",
                   help="prefix (what the store promises): an add_batch or delete_by_filter cut short by "
                        "the crash may have its first documents applied, since every document is a log "
                        "record of its own and the call was never acknowledged (re-running it is safe: "
                        "live ids are skipped); atomic: demand all or nothing")
    p.add_argument("--show", type=int, default=3, help="failures printed in full per setting")
    p.add_argument("--no-bulk", action="store_true", help="no add_batch calls of more than 256 KiB")
    args = p.parse_args(argv)
    # Trials set what they tune themselves; nothing from the caller's shell leaks into them.
    for name in [k for k in os.environ if k.startswith("QUELVARN_")]:
        del os.environ[name]
    os.environ["QUELVARN_DISABLE_AUTO_PREWARM"] = "1"
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    root = args.dir or tempfile.mkdtemp(prefix="crash-matrix-")
    os.makedirs(root, exist_ok=True)
    modes = ["kill", "power"] if args.mode == "both" else [args.mode]
    syncs = ["0", "default"] if args.sync == "both" else [args.sync]
    print(f"seed {seed}, {args.trials} trials per setting, {args.jobs} jobs, in {root}", flush=True)
    build = module_build()
    print(f"module {build[0]} (modified {time.ctime(build[1])})", flush=True)
    total_fail = 0
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(args.jobs) as pool:
        for mode in modes:
            for sync in syncs:
                t0 = time.monotonic()
                opts = {"batches": args.batches, "bulk": not args.no_bulk, "keep": args.keep}
                jobs = [(mode, sync, seed, t, root, opts)
                        for t in range(args.first_trial, args.first_trial + args.trials)]
                fails, agg, slowest = [], {}, None
                for res in pool.imap_unordered(run_trial, jobs):
                    if slowest is None or res["seconds"] > slowest["seconds"]:
                        slowest = res
                    for k, v in res["stats"].items():
                        agg[k] = agg.get(k, 0) + v
                    if not res["ok"]:
                        fails.append(res)
                        if len(fails) <= args.show:
                            print(format_failure(res, f"{sys.executable} {sys.argv[0]}"), flush=True)
                        else:
                            print(f"FAIL {mode} sync={sync} seed={seed} trial={res['trial']}: "
                                  f"{res['message'].splitlines()[0]}  (kept: {res['dir']})", flush=True)
                wall = time.monotonic() - t0
                total_fail += len(fails)
                extra = ", ".join(f"{k} {v}" for k, v in sorted(agg.items()))
                print(f"{mode:5} sync={sync:7}  trials {args.trials}  failures {len(fails)}  wall {wall:.1f} s  "
                      f"slowest trial {slowest['trial']} {slowest['seconds']:.2f} s  ({extra})", flush=True)
                if slowest["seconds"] > 10:
                    print("  slowest trial:\n" + "\n".join(f"    {line}" for line in slowest["log"]), flush=True)
    if module_build() != build:
        print("WARNING: the module was reinstalled during the run; results span two builds "
              "(and a child importing it mid-install can die with SIGBUS)", flush=True)
    if total_fail == 0 and not args.keep and args.dir is None:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if total_fail else 0


if __name__ == "__main__":
    sys.exit(main())
