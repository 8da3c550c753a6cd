"""Vacuum of a large store: time, disk before and after, memory, and search latency while it
compacts.

Usage: python bench/vacuum_bench.py --docs 1000000 [--store PATH]

Builds a store of --docs ~1 KB documents (or copies the one at --store), deletes every tenth
document, checkpoints, and vacuums it while a thread searches through the same handle (opened
with non_blocking_reads=True, so searches pin snapshots instead of waiting for the vacuum's
process lock). Reports the vacuum's wall time, the store's size on disk before and after, the
process's peak resident memory growth during the vacuum, and search latency percentiles idle
and during the vacuum.
"""
from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import sys
import tempfile
import threading
import time

import quelvarn

sys.path.insert(0, os.path.dirname(__file__))
from write_bench import make_docs  # noqa: E402


def disk_bytes(path: str) -> int:
    return sum(os.stat(os.path.join(path, n)).st_blocks * 512 for n in os.listdir(path))


def rss_peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def pct(xs: list[float], p: float) -> float:
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))] * 1e3


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--store")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qv-vacuum-")
    path = os.path.join(tmp, "store")
    try:
        if args.store:
            shutil.copytree(args.store, path)
        else:
            w = quelvarn.Quelvarn(path)
            step = 10000
            for k in range(0, args.docs, step):
                docs = make_docs(min(step, args.docs - k), seed=k)
                w.add_batch([f"id{k + j}" for j in range(len(docs))], docs,
                            metadatas=[f'{{"y": {(k + j) % 10}}}' for j in range(len(docs))])
            w.persist()
            del w
        s = quelvarn.Quelvarn(path, non_blocking_reads=True)
        total = s.count()
        deleted = 0
        for i in range(0, total, 10):
            if s.get_content(f"id{i}") is not None:
                s.delete(f"id{i}")
                deleted += 1
        s.persist()
        print(f"store: {total:,} documents, {deleted:,} deleted")

        # The most common words of the corpus (make_docs draws them Zipf-distributed), alone
        # and in pairs, plus one from its first document.
        sample = s.get_content(s.search_bm25(s.get_content("id1").split()[0], limit=1)[0][0]).split()
        queries = [sample[0], " ".join(sample[1:3]), sample[3], " ".join(sample[4:6])]
        idle = []
        for _ in range(20):
            for q in queries:
                t = time.perf_counter()
                s.search_bm25(q, limit=10)
                idle.append(time.perf_counter() - t)

        during: list[float] = []
        running = threading.Event()
        running.set()

        def search_loop() -> None:
            while running.is_set():
                for q in queries:
                    t = time.perf_counter()
                    s.search_bm25(q, limit=10)
                    during.append(time.perf_counter() - t)

        before_disk = disk_bytes(path)
        base_rss = rss_peak_mib()
        result = {}

        def run_vacuum() -> None:
            t0 = time.perf_counter()
            result["done"] = s.vacuum()
            result["took"] = time.perf_counter() - t0

        v = threading.Thread(target=run_vacuum)
        v.start()
        # Searches in flight make a vacuum decline at its start: begin once it is compacting.
        while not os.path.exists(os.path.join(path, "docs.bin.vac")) and v.is_alive():
            time.sleep(0.001)
        t = threading.Thread(target=search_loop)
        t.start()
        v.join()
        running.clear()
        t.join()
        done, took = result["done"], result["took"]
        after_disk = disk_bytes(path)
        print(f"vacuum: {done}, {took:.2f} s; {s.count():,} documents left")
        print(f"disk: {before_disk / 2**20:,.0f} MiB before, {after_disk / 2**20:,.0f} MiB after")
        print(f"peak RSS growth during the vacuum: {rss_peak_mib() - base_rss:,.0f} MiB")
        print(f"search_bm25 latency idle:   p50 {pct(idle, 0.5):.2f} ms  p99 {pct(idle, 0.99):.2f} ms")
        if during:
            print(f"search_bm25 latency during: p50 {pct(during, 0.5):.2f} ms  p99 {pct(during, 0.99):.2f} ms "
                  f"({len(during)} searches; the commit holds them back for its swap)")
        print(f"  median idle {statistics.median(idle) * 1e3:.2f} ms")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
