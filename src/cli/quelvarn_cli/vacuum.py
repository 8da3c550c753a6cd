"""`quelvarn vacuum`: compact a store, dropping the records of deleted documents."""
from __future__ import annotations

import argparse

from quelvarn_cli.common import EXIT_OK, disk_usage, human_bytes, plural, print_json, with_store


def run(args) -> int:
    before = disk_usage(args.store)
    compacted, documents = with_store(args.store, readonly=False, work=lambda s: (s.vacuum(), s.count()))
    # Measured once the handle is gone, so that nothing it still holds is counted.
    after = disk_usage(args.store)
    if args.json:
        print_json({"store": args.store, "compacted": compacted, "documents": documents,
                    "disk_bytes_before": before, "disk_bytes_after": after})
        return EXIT_OK
    if not compacted:
        # The library also declines while a read transaction is open, but this process holds
        # none, so a refusal here means there was nothing to drop.
        print(f"nothing to compact (no deleted documents); the store holds {plural(documents, 'document')}")
        return EXIT_OK
    change = (f"freed {human_bytes(before - after)} on disk" if after < before
              else f"{human_bytes(after - before)} more on disk" if after > before else "the same space on disk")
    print(f"compacted the store at {args.store}: {change} ({human_bytes(before)} before, {human_bytes(after)} now); "
          f"it holds {plural(documents, 'document')}")
    return EXIT_OK


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--json", action="store_true",
                   help="print whether it compacted, the documents kept and the disk use before and after")
