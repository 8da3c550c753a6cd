"""`quelvarn persist`: checkpoint a store, so that its next open loads the checkpoint instead
of replaying the log, and so that `quelvarn verify` has a manifest to check against."""
from __future__ import annotations

import argparse
import os

from quelvarn_cli.common import EXIT_OK, file_size, human_bytes, print_json, with_store


def run(args) -> int:
    wal = os.path.join(args.store, "wal.bin")
    # Measured before the open, which may trim a torn tail off the log.
    before = file_size(wal) or 0
    with_store(args.store, readonly=False, work=lambda s: s.persist())
    after = file_size(wal) or 0
    checkpoint = file_size(os.path.join(args.store, "snapshot.bin"))
    if args.json:
        print_json({"store": args.store, "log_bytes_before": before, "log_bytes_after": after,
                    "checkpoint_bytes": checkpoint})
        return EXIT_OK
    if before == 0:
        log = "the log (wal.bin) was already empty"
    elif after == 0:
        log = f"the log (wal.bin) held {human_bytes(before)} and is now empty"
    else:
        log = (f"the log (wal.bin) held {human_bytes(before)}; it now holds {human_bytes(after)} "
               "written by another process since")
    print(f"checkpointed the store at {args.store}: {log}")
    if checkpoint is not None:
        print(f"the checkpoint (snapshot.bin) is {human_bytes(checkpoint)}")
    return EXIT_OK


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--json", action="store_true", help="print the log sizes before and after, and the checkpoint's")
