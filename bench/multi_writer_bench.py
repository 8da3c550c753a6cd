"""Several writer processes on one store.

Usage: python bench/multi_writer_bench.py [--docs 4000] [--interval 0]

1. Throughput: 1, 2 and 4 processes each adding --docs/N ~1 KB documents with add() to one
   store (every write synced with --interval 0): total documents per second. Each write first
   takes in what the other processes appended since its own last write.
2. Catch-up cost: one handle appends k documents, then another handle's single add() takes
   them in; the time of that add() for growing k.
"""
from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time

import quelvarn

sys.path.insert(0, os.path.dirname(__file__))
from write_bench import make_docs  # noqa: E402

WRITER = """
import sys, time, quelvarn
sys.path.insert(0, sys.argv[5])
from write_bench import make_docs
path, name, n, interval = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
docs = make_docs(n, seed=hash(name) % 1000)
h = quelvarn.Quelvarn(path, wal_sync_interval_ms=interval)
print("ready", flush=True)
sys.stdin.readline()
for i, d in enumerate(docs):
    h.add(f"{name}-{i}", d)
"""


def throughput(tmp: str, procs: int, total: int, interval: int) -> float:
    path = os.path.join(tmp, f"store-{procs}")
    quelvarn.Quelvarn(path).persist()
    gc.collect()
    here = os.path.dirname(os.path.abspath(__file__))
    ps = [subprocess.Popen([sys.executable, "-c", WRITER, path, f"w{k}", str(total // procs), str(interval), here],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for k in range(procs)]
    for p in ps:
        assert p.stdout.readline().strip() == "ready"
    t = time.perf_counter()
    for p in ps:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in ps:
        p.stdin.close()
        assert p.wait() == 0
    took = time.perf_counter() - t
    h = quelvarn.Quelvarn(path)
    assert h.count() == total // procs * procs
    return h.count() / took


def catch_up(tmp: str) -> None:
    path = os.path.join(tmp, "catch-up")
    a = quelvarn.Quelvarn(path)
    b = quelvarn.Quelvarn(path)
    docs = make_docs(20000, seed=5)
    at = 0
    for k in (0, 10, 100, 1000, 10000):
        a.add_batch([f"a{at + j}" for j in range(k)], docs[at:at + k]) if k else None
        at += k
        t = time.perf_counter()
        b.add(f"b{k}", "one more")
        dt = time.perf_counter() - t
        print(f"  add() after a peer appended {k:6,} documents: {dt * 1e3:8.2f} ms")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=4000)
    ap.add_argument("--interval", type=int, default=0)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qv-multi-")
    try:
        for n in (1, 2, 4):
            rate = throughput(tmp, n, args.docs, args.interval)
            print(f"{n} writer process(es), interval {args.interval} ms: {rate:10,.0f} docs/s")
        print("catch-up:")
        catch_up(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
