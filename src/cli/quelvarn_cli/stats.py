"""`quelvarn stats`: how many documents a store holds, how large its files are, and where it
stands with checkpoints: the log written since the last one, the checkpoint itself and its
integrity manifest."""
from __future__ import annotations

import argparse
import os

from quelvarn_cli.common import EXIT_OK, CliError, count_documents, file_size, human_bytes, open_store, print_json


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
    log_bytes = file_size(os.path.join(args.store, "wal.bin")) or 0
    checkpoint_bytes = file_size(os.path.join(args.store, "snapshot.bin"))
    manifest = os.path.exists(os.path.join(args.store, "integrity.bin"))
    total = sum(f["bytes"] for f in files)
    allocated = sum(f["allocated_bytes"] for f in files)
    if args.json:
        # checkpoint_bytes is null when the store has never been checkpointed.
        print_json({"store": args.store, "documents": documents, "log_bytes": log_bytes,
                    "checkpoint_bytes": checkpoint_bytes, "integrity_manifest": manifest, "files": files,
                    "total_bytes": total, "total_allocated_bytes": allocated})
        return EXIT_OK
    print(f"store:      {args.store}")
    print(f"documents:  {documents:,}")
    print(f"log:        {human_bytes(log_bytes)} in wal.bin"
          + (" (writes since the last checkpoint)" if log_bytes else ""))
    if checkpoint_bytes is None:
        print("checkpoint: none yet (the log holds every write; 'quelvarn persist' writes one)")
    else:
        print(f"checkpoint: {human_bytes(checkpoint_bytes)} in snapshot.bin")
    if manifest:
        print("integrity:  manifest of the last checkpoint in integrity.bin ('quelvarn verify' checks it)")
    else:
        print("integrity:  no manifest yet (a checkpoint writes one)")
    width = max([len(f["name"]) for f in files] + [5])
    print(f"\n{'file'.ljust(width)}  {'size':>10}  {'on disk':>10}")
    for f in files:
        print(f"{f['name'].ljust(width)}  {human_bytes(f['bytes']):>10}  {human_bytes(f['allocated_bytes']):>10}")
    print(f"{'total'.ljust(width)}  {human_bytes(total):>10}  {human_bytes(allocated):>10}")
    print("\n(data files are reserved ahead in large steps; 'on disk' is what they occupy)")
    return EXIT_OK


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--json", action="store_true", help="print the statistics as JSON")
