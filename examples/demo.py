"""The main job: build a store from a real corpus and search it.

Usage: python examples/demo.py [STORE_DIR]

Reads the Cranfield collection when the shared data folder is present, and the Python
standard library's documentation otherwise (or as well), then opens a quelvarn store.
The demo grows with the library: each capability is exercised as soon as the handle
offers it, and what the handle does not offer yet is said plainly.
"""
from __future__ import annotations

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
    for name in sorted(os.listdir(store_dir)):
        print(f"  {name:20s} {os.path.getsize(os.path.join(store_dir, name)):>12,d} bytes")

    if not hasattr(store, "add"):
        print("this build cannot add documents yet: the write path is the next piece of work")
        return 0
    t0 = time.perf_counter()
    for d in docs:
        store.add(d.id, d.body, d.title or None, None)
    print(f"indexed {len(docs)} documents in {time.perf_counter() - t0:.2f}s")
    if hasattr(store, "search_bm25"):
        for q in ["boundary layer", "supersonic flow over a wing", "regular expression", "socket timeout"]:
            hits = store.search_bm25(q, limit=3)
            print(f"\n{q!r}:")
            for hit in hits:
                print(f"  {hit[1]:7.3f}  {hit[0]:30s} {hit[2][:60]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
