"""The main job: build a store from a real corpus and search it.

Usage: python examples/demo.py [STORE_DIR]

Reads the Cranfield collection when the shared data folder is present, and the Python
standard library's documentation otherwise (or as well), then opens a quelvarn store.
The demo grows with the library: each capability is exercised as soon as the handle
offers it, and what the handle does not offer yet is said plainly.
"""
from __future__ import annotations

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quelvarn  # noqa: E402
from corpus import cranfield_docs, data_dir, stdlib_docs  # noqa: E402


def main() -> int:
    store_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="quelvarn-demo-")
    root = data_dir()
    t0 = time.perf_counter()
    docs = cranfield_docs(root) if root else []
    docs += stdlib_docs()
    print(f"corpus: {len(docs)} documents "
          f"({'Cranfield + ' if root else ''}standard-library docs) read in {time.perf_counter() - t0:.2f}s")

    t0 = time.perf_counter()
    store = quelvarn.Quelvarn(store_dir)
    print(f"opened store at {store_dir} in {(time.perf_counter() - t0) * 1000:.1f} ms")
    t0 = time.perf_counter()
    batch = 500
    for i in range(0, len(docs), batch):
        chunk = docs[i:i + batch]
        store.add_batch([d.id for d in chunk], [d.body for d in chunk], [d.title or None for d in chunk],
                        [json.dumps(d.metadata) for d in chunk])
    secs = time.perf_counter() - t0
    print(f"indexed {store.count()} documents in {secs:.2f}s ({len(docs) / secs:,.0f} docs/s)")

    del store  # the log is synced when the handle goes away
    t0 = time.perf_counter()
    store = quelvarn.Quelvarn(store_dir)
    print(f"reopened (log replayed) in {time.perf_counter() - t0:.2f}s: {store.count()} documents")
    sample = docs[len(docs) // 2]
    print(f"get_content({sample.id!r}) -> {store.get_content(sample.id)[:100]!r}...")

    if hasattr(store, "search_bm25"):
        for q in ["boundary layer", "supersonic flow over a wing", "regular expression", "socket timeout"]:
            hits = store.search_bm25(q, limit=3)
            print(f"\n{q!r}:")
            for hit in hits:
                print(f"  {hit[1]:7.3f}  {hit[0]:30s} {hit[2][:60]}")
    else:
        print("search methods are not in this build yet; indexing, durability and retrieval by id work")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
