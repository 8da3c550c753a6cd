"""Several writer processes on one store: each write first takes in what the others appended,
so nobody reopens while nobody checkpoints, and nothing acknowledged is lost when somebody does."""

import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quelvarn

WRITER = textwrap.dedent("""
    import json, random, sys
    import quelvarn
    path, name, ops, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rnd = random.Random(name)
    reopens = 0
    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
    mine = []
    with open(out, "w") as log:
        def run(op):
            global h, reopens
            while True:
                try:
                    return op()
                except quelvarn.RecoveryRequiredError:
                    # A peer checkpointed: this handle's view is of the old generation.
                    del h
                    reopens += 1
                    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
        for i in range(ops):
            roll = rnd.random()
            if roll < 0.15 and mine:
                victim = mine.pop(rnd.randrange(len(mine)))
                run(lambda: h.delete(victim))
                log.write(json.dumps(["del", victim]) + "\\n")
            elif roll < 0.3:
                ids = [f"{name}-{i}-{k}" for k in range(3)]
                run(lambda: h.add_batch(ids, [f"batch text {x} word{i % 7}" for x in ids]))
                mine.extend(ids)
                for x in ids:
                    log.write(json.dumps(["add", x, f"batch text {x} word{i % 7}"]) + "\\n")
            else:
                x = f"{name}-{i}"
                run(lambda: h.add(x, f"single text {x} word{i % 7}"))
                mine.append(x)
                log.write(json.dumps(["add", x, f"single text {x} word{i % 7}"]) + "\\n")
            log.flush()
        if name == "w0" and len(sys.argv) > 5:
            run(lambda: h.persist())
    print(reopens)
""")

PERSISTER = textwrap.dedent("""
    import sys, time, quelvarn
    path, rounds = sys.argv[1], int(sys.argv[2])
    for _ in range(rounds):
        time.sleep(0.05)
        h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
        h.persist()
        del h
""")


@pytest.mark.parametrize("persisting", [False, True], ids=["writers-only", "with-checkpoints"])
def test_four_writer_processes_lose_nothing_and_reopen_only_after_a_checkpoint(store_dir, tmp_path, persisting):
    quelvarn.Quelvarn(store_dir).persist()  # the store exists before the writers race to open it
    gc.collect()
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    procs = [subprocess.Popen([sys.executable, str(script), store_dir, f"w{k}", "120", str(tmp_path / f"w{k}.log")],
                              stdout=subprocess.PIPE, text=True) for k in range(4)]
    persister = None
    if persisting:
        persister = subprocess.Popen([sys.executable, "-c", PERSISTER, store_dir, "6"])
    reopens = [int(p.communicate(timeout=300)[0]) for p in procs]
    assert all(p.returncode == 0 for p in procs)
    if persister:
        assert persister.wait(timeout=300) == 0
    if not persisting:
        assert reopens == [0, 0, 0, 0]

    expected = {}
    for k in range(4):
        for line in (tmp_path / f"w{k}.log").read_text().splitlines():
            rec = json.loads(line)
            if rec[0] == "add":
                expected[rec[1]] = rec[2]
            else:
                del expected[rec[1]]
    h = quelvarn.Quelvarn(store_dir)
    got = {row[0]: row[1] for row in h.retrieve_items("{}")}
    assert got == expected
    assert h.count() == len(expected)
    for w in range(7):
        assert sorted(r[0] for r in h.search(f"word{w}", limit=10000)) == \
            sorted(x for x, text in expected.items() if text.endswith(f"word{w}"))
    assert h.verify_integrity()["ok"]


FOLLOWER = textwrap.dedent("""
    import sys, time, quelvarn
    path, stop = sys.argv[1], sys.argv[2]
    import os
    refreshes = reopens = 0
    r = None
    while not os.path.exists(stop):
        try:
            if r is None or not r.refresh_readonly():
                r = quelvarn.Quelvarn(path, open_readonly_wal=True)
                reopens += 1
            refreshes += 1
            r.search("word3", limit=5)
        except quelvarn.TransientStateError:
            r = None  # a peer was publishing: open again
        time.sleep(0.01)
    print(refreshes, reopens)
""")

CHECKPOINTER = textwrap.dedent("""
    import os, sys, time, quelvarn
    path, stop = sys.argv[1], sys.argv[2]
    n = 0
    while not os.path.exists(stop):
        time.sleep(0.5)
        h = quelvarn.Quelvarn(path, wal_sync_interval_ms=0)
        h.vacuum() if n % 2 else h.persist()
        del h
        n += 1
    print(n)
""")


@pytest.mark.slow
def test_four_writers_a_checkpointer_and_a_follower_at_length(store_dir, tmp_path):
    quelvarn.Quelvarn(store_dir).persist()
    gc.collect()
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    stop = tmp_path / "stop"
    writers = [subprocess.Popen([sys.executable, str(script), store_dir, f"w{k}", "10000", str(tmp_path / f"w{k}.log")],
                                stdout=subprocess.PIPE, text=True) for k in range(4)]
    others = [subprocess.Popen([sys.executable, "-c", src, store_dir, str(stop)], stdout=subprocess.PIPE, text=True)
              for src in (CHECKPOINTER, FOLLOWER)]
    for p in writers:
        p.communicate(timeout=3600)
        assert p.returncode == 0
    stop.write_text("")
    for p in others:
        p.communicate(timeout=600)
        assert p.returncode == 0
    expected = {}
    for k in range(4):
        for line in (tmp_path / f"w{k}.log").read_text().splitlines():
            rec = json.loads(line)
            if rec[0] == "add":
                expected[rec[1]] = rec[2]
            else:
                del expected[rec[1]]
    h = quelvarn.Quelvarn(store_dir)
    assert {row[0]: row[1] for row in h.retrieve_items("{}")} == expected
    assert h.verify_integrity()["ok"]


SYNC_ORDER = textwrap.dedent("""
    import sys, quelvarn
    a = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0)
    b = quelvarn.Quelvarn(sys.argv[1], wal_sync_interval_ms=0)
    print("alone", flush=True)
    a.add("a1", "first")
    print("with-peer", flush=True)
    b.add("b1", "second")  # takes in a1 from the log first: b has a peer from now on
    b.add("b2", "third")
    print("nothing-new", flush=True)
    b.add("b2", "third")  # changes nothing, but vouches for the log it read: synced too
    print("end", flush=True)
""")


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
def test_a_write_syncs_the_log_before_returning_and_after_releasing_the_lock_once_peers_write(store_dir):
    # Alone, a write syncs under the cross-process lock (a failed sync can still take its
    # records back out). Once peers write too, it syncs after letting go of the lock, so the
    # peers' syncs overlap; either way the sync is done before the call returns.
    out = subprocess.run(["strace", "-qq", "-e", "trace=flock,fdatasync,write", sys.executable, "-c", SYNC_ORDER,
                          store_dir], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    phases, phase = {}, None
    for line in out.stderr.splitlines():
        if line.startswith("write(1, ") and not line.startswith('write(1, "\\n"'):
            phase = line.split('"')[1]
            phases[phase] = []
        elif phase and (line.startswith("fdatasync(") or ("LOCK_EX" in line and "= 0" in line) or "LOCK_UN" in line):
            phases[phase].append("sync" if line.startswith("fdatasync(") else
                                 "unlock" if "LOCK_UN" in line else "lock")

    def order(p):
        seq = phases[p]
        return seq[seq.index("lock"):]

    assert order("alone") == ["lock", "sync", "unlock"], phases
    assert order("with-peer") == ["lock", "unlock", "sync"] * 2, phases
    assert order("nothing-new") == ["lock", "unlock", "sync"], phases
    h = quelvarn.Quelvarn(store_dir)
    assert sorted(h.get_content(i) for i in ("a1", "b1", "b2")) == ["first", "second", "third"]


ADDER = textwrap.dedent("""
    import sys, quelvarn
    path, name, ops, out, interval = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    h = quelvarn.Quelvarn(path, wal_sync_interval_ms=interval)
    with open(out, "w") as log:
        for i in range(ops):
            h.add(f"{name}-{i}", f"text of {name} number {i}")
            log.write(f"{i}\\n")
            log.flush()
""")


@pytest.mark.parametrize("interval", [0, 250])
def test_a_writer_killed_among_its_peers_costs_no_acknowledged_write(store_dir, tmp_path, interval):
    # Three processes add at once; one is killed mid-stream. Its acknowledged adds and all of
    # the survivors' are in the store afterwards, and at most its one add in flight besides.
    quelvarn.Quelvarn(store_dir).persist()
    gc.collect()
    script = tmp_path / "adder.py"
    script.write_text(ADDER)
    logs = [tmp_path / f"a{k}.log" for k in range(3)]
    ops = [100_000, 300, 300]
    procs = [subprocess.Popen([sys.executable, str(script), store_dir, f"a{k}", str(ops[k]), str(logs[k]),
                               str(interval)]) for k in range(3)]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not logs[0].exists() or logs[0].read_text().count("\n") < 100):
        time.sleep(0.01)
    procs[0].send_signal(signal.SIGKILL)
    assert procs[0].wait(timeout=60) == -signal.SIGKILL
    assert [p.wait(timeout=300) for p in procs[1:]] == [0, 0]

    acked = [len(log.read_text().splitlines()) for log in logs]
    assert acked[0] >= 100 and acked[1:] == [300, 300]
    h = quelvarn.Quelvarn(store_dir)
    got = {row[0] for row in h.retrieve_items("{}")}
    for k in (1, 2):
        assert {x for x in got if x.startswith(f"a{k}-")} == {f"a{k}-{i}" for i in range(300)}
    killed = {x for x in got if x.startswith("a0-")}
    assert {f"a0-{i}" for i in range(acked[0])} <= killed <= {f"a0-{i}" for i in range(acked[0] + 1)}
    assert h.verify_integrity()["ok"]
    assert len(h.search("text", limit=100_000)) == len(got)
    h.add("after", "the store takes writes")
    assert h.get_content("after") == "the store takes writes"
    del h
    gc.collect()
    h = quelvarn.Quelvarn(store_dir)  # and keeps them, with everything before, after another reopen
    assert {row[0] for row in h.retrieve_items("{}")} == got | {"after"}
    assert h.verify_integrity()["ok"]
