"""`quelvarn verify`: check a store's files against the lengths and checksums its last
checkpoint recorded, to find data damaged at rest."""
from __future__ import annotations

import argparse
import os

from quelvarn_cli.common import EXIT_FAILURE, EXIT_OK, file_size, plural, print_json, with_store


def run(args) -> int:
    # A plain check opens read-only: it changes nothing and does not wait for a writer. --flush
    # has to checkpoint, so it needs a writable handle, and a writable open refuses a store
    # whose files do not match; that refusal is reported like any other failure to open.
    report = with_store(args.store, readonly=not args.flush, work=lambda s: s.verify_integrity(flush=args.flush))
    if args.json:
        print_json(report)
        return EXIT_OK if report["ok"] else EXIT_FAILURE
    if not report["verified"]:
        if file_size(os.path.join(args.store, "snapshot.bin")) is None:
            why = "the store has never been checkpointed, so it has no integrity manifest"
        else:
            why = "the store's checkpoint has no integrity manifest (integrity.bin)"
        print(f"nothing to verify against yet: {why}; 'quelvarn persist {args.store}' writes one")
        return EXIT_OK
    files = report["files"]
    version = report.get("format_version")
    print(f"checking {args.store} against the integrity manifest of its last checkpoint"
          + (f" (format {version})" if version is not None else "") + ":")
    width = max([len(f["name"]) for f in files] + [4])
    for f in files:
        print(f"  {f['name'].ljust(width)}  {'OK' if f['ok'] else 'MISMATCH':<8}  {_lengths(f)}")
    if report["errors"]:
        print("errors:")
        for e in report["errors"]:
            print(f"  {e}")
    bad = sum(1 for f in files if not f["ok"])
    if report["ok"]:
        print(f"ok: {'the file matches' if len(files) == 1 else f'all {len(files):,} files match'} the manifest")
    elif bad:
        print(f"integrity check FAILED: {bad:,} of {plural(len(files), 'file')} "
              f"{'does' if bad == 1 else 'do'} not match the manifest")
    else:
        print("integrity check FAILED")
    if not args.flush and (file_size(os.path.join(args.store, "wal.bin")) or 0) > 0:
        # The offsets tables change with every write after a checkpoint, so the library leaves
        # them out while the log holds writes.
        print("(the log holds writes made since the checkpoint, so the offsets tables were not checked; "
              "--flush checkpoints first and checks every file)")
    return EXIT_OK if report["ok"] else EXIT_FAILURE


def _lengths(f: dict) -> str:
    expected, actual = f["expected_len"], f["actual_len"]
    if f["ok"]:
        return f"{expected:,} bytes"
    if expected != actual:
        return f"expected {expected:,} bytes, found {actual:,}"
    return f"{actual:,} bytes, checksum differs"


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--flush", action="store_true",
                   help="checkpoint the store first, so that every file is checked (opens the store for writing)")
    p.add_argument("--json", action="store_true",
                   help="print the library's report as JSON: ok, verified, format_version, errors and files "
                        "(name, ok, expected_len, expected_crc, actual_len, actual_crc)")
