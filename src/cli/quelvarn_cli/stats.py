"""`quelvarn stats`: how many documents a store holds and how large its files are."""
from __future__ import annotations

import argparse
import os

from quelvarn_cli.common import EXIT_OK, CliError, count_documents, open_store, print_json


def run(args) -> int:
    store = open_store(args.store, readonly=True)
    try:
        documents = count_documents(store)
    finally:
        del store
    files = []
    for dirpath, dirnames, filenames in os.walk(args.store):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            try:
                st = os.stat(full)
            except FileNotFoundError:
                continue  # removed by a writer while we looked
            except OSError as e:
                raise CliError(f"cannot read {full}: {e.strerror}") from None
            files.append({"name": os.path.relpath(full, args.store).replace(os.sep, "/"), "bytes": st.st_size,
                          "allocated_bytes": st.st_blocks * 512})
    total = sum(f["bytes"] for f in files)
    allocated = sum(f["allocated_bytes"] for f in files)
    if args.json:
        print_json({"store": args.store, "documents": documents, "files": files, "total_bytes": total,
                     "total_allocated_bytes": allocated})
        return EXIT_OK
    print(f"store:      {args.store}")
    print(f"documents:  {documents:,}")
    width = max([len(f["name"]) for f in files] + [5])
    print(f"\n{'file'.ljust(width)}  {'size':>10}  {'on disk':>10}")
    for f in files:
        print(f"{f['name'].ljust(width)}  {_human(f['bytes']):>10}  {_human(f['allocated_bytes']):>10}")
    print(f"{'total'.ljust(width)}  {_human(total):>10}  {_human(allocated):>10}")
    print("\n(data files are reserved ahead in large steps; 'on disk' is what they occupy)")
    return EXIT_OK


def _human(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--json", action="store_true", help="print the statistics as JSON")
