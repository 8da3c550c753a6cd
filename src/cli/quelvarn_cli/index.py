"""`quelvarn index`: add the documents of files to a store in batches."""
from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Callable, List, Optional

from quelvarn_cli.common import (EXIT_OK, CliError, count_documents, is_store, open_store, plural, positive_int,
                                 print_json, store_error)
from quelvarn_cli.progress import Progress
from quelvarn_cli.records import READERS, FieldMap, ReadOptions, Record, resolve_sources


class BatchWriter:
    """Adds records with add_batch. A batch the library refuses as a whole (a record that fails
    validation) is retried one record at a time, so the error names the record at fault and
    every record before it is in the store.

    The store is opened with the first batch, so input that is bad from its first record does
    not leave a new, empty store behind."""

    def __init__(self, open_store_fn: Callable[[], object], batch_size: int, skip_index: Optional[List[str]]):
        self._open_store = open_store_fn
        self.store = None
        self.count_before = 0
        self.batch_size = batch_size
        self.skip_index = skip_index
        self.pending: List[Record] = []
        self.read = 0
        self.committed = 0  # records handed to the store (added, or skipped as already there)

    def open(self):
        if self.store is None:
            self.store = self._open_store()
            self.count_before = count_documents(self.store)
        return self.store

    def close(self) -> None:
        # Dropping the handle syncs its log now rather than at interpreter exit.
        self.store = None

    def add(self, rec: Record) -> None:
        self.pending.append(rec)
        self.read += 1
        if len(self.pending) >= self.batch_size:
            self.flush()

    def flush(self) -> None:
        batch, self.pending = self.pending, []
        if not batch:
            return
        store = self.open()
        try:
            store.add_batch([r.id for r in batch], [r.content for r in batch], [r.title for r in batch],
                            [r.metadata or "{}" for r in batch], self.skip_index)
        except ValueError:  # nothing of the batch was written (UnicodeEncodeError is one too)
            for rec in batch:
                self._add_one(store, rec)
            return
        except (OSError, RuntimeError) as e:
            raise store_error(e) from None
        self.committed += len(batch)

    def _add_one(self, store, rec: Record) -> None:
        try:
            store.add(rec.id, rec.content, rec.title, rec.metadata, self.skip_index)
        except UnicodeEncodeError:
            raise CliError(f"{rec.where}: the record holds a lone surrogate, which is not text") from None
        except ValueError as e:
            raise CliError(f"{rec.where}: the store refused the record: {e}") from None
        except (OSError, RuntimeError) as e:
            raise store_error(e) from None
        self.committed += 1


def _split_names(values: Optional[List[str]]) -> Optional[List[str]]:
    if values is None:
        return None
    return [n.strip() for v in values for n in v.split(",") if n.strip()]


def run(args) -> int:
    fields = FieldMap(args.id_field, args.content_field, args.title_field or None,
                      [] if args.no_metadata else _split_names(args.metadata_fields), not args.csv_strings)
    opts = ReadOptions(fields, args.encoding, args.delimiter, args.title_from, args.glob)
    if os.path.exists(args.store):
        if not os.path.isdir(args.store):
            raise CliError(f"{args.store} exists and is not a directory")
        if os.listdir(args.store) and not is_store(args.store):
            raise CliError(f"{args.store} is a directory with other files in it, not a quelvarn store; "
                           "name a new or empty directory")
    sources = resolve_sources(args.sources, args.format, args.store, args.glob)
    progress = Progress(None if any(s.path == "-" for s in sources) else sum(s.size for s in sources))
    started = time.monotonic()
    writer = BatchWriter(lambda: open_store(args.store, readonly=False), args.batch_size,
                         _split_names(args.skip_index))
    try:
        try:
            for src in sources:
                for rec in READERS[src.fmt](src, opts, progress):
                    writer.add(rec)
                    progress.set_docs(writer.read)
            writer.flush()
        except (CliError, KeyboardInterrupt) as stop:
            progress.finish()
            # What was read before the failure is kept: a re-run skips the ids already stored.
            # A record refused while doing so comes earlier in the input, so it is the one named.
            try:
                writer.flush()
            except CliError as earlier:
                stop = earlier
            if writer.committed:
                kept = (f"{plural(writer.committed, 'record')} before it "
                        f"{'is' if writer.committed == 1 else 'are'} in the store; a re-run skips ids already stored")
            else:
                kept = "nothing was added to the store"
            if isinstance(stop, KeyboardInterrupt):
                raise CliError(f"interrupted; {kept}") from None
            raise CliError(f"{stop}\n{kept}") from None
        progress.finish()
        writer.open()  # an input without records still makes the store it names
        before = writer.count_before
        after = count_documents(writer.store)
        records = writer.read
    finally:
        writer.close()
        _report_skipped_files(opts.skipped_files)
    summary = {
        "sources": [s.label for s in sources],
        "records": records,
        "added": after - before,
        "already_present": records - (after - before),
        "skipped_files": [{"path": p, "reason": r} for p, r in opts.skipped_files],
        "documents": after,
        "seconds": round(time.monotonic() - started, 3),
    }
    if args.json:
        print_json(summary)
        return EXIT_OK
    line = f"indexed {summary['added']:,} of {records:,} record(s) in {summary['seconds']:.2f}s"
    notes = []
    if summary["already_present"]:
        notes.append(f"{summary['already_present']:,} skipped: id already in the store or repeated in the input")
    if opts.skipped_files:
        notes.append(f"{len(opts.skipped_files):,} file(s) skipped: not text")
    if notes:
        line += " (" + "; ".join(notes) + ")"
    print(line)
    print(f"the store at {args.store} holds {after:,} document(s)")
    return EXIT_OK


def _report_skipped_files(skipped: list, shown: int = 10) -> None:
    for path, reason in skipped[:shown]:
        print(f"quelvarn index: skipped {path}: {reason}", file=sys.stderr)
    if len(skipped) > shown:
        print(f"quelvarn index: ... and {len(skipped) - shown} more file(s) skipped", file=sys.stderr)


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory (created when missing)")
    p.add_argument("sources", nargs="+", metavar="SOURCE",
                   help="JSON Lines file (.jsonl, .ndjson, .json), CSV file (.csv, .tsv), text file, "
                        "directory of text files, or - for standard input (with --format)")
    p.add_argument("--format", choices=("jsonl", "csv", "text"),
                   help="format of every file source (default: from the file extension)")
    g = p.add_argument_group("fields of JSON Lines and CSV records")
    g.add_argument("--id-field", default="id", metavar="NAME", help="field holding the document id (default: id)")
    g.add_argument("--content-field", default="content", metavar="NAME",
                   help="field holding the text to index (default: content)")
    g.add_argument("--title-field", default="title", metavar="NAME",
                   help="field holding the title (default: title; an empty name for no title)")
    meta = g.add_mutually_exclusive_group()
    meta.add_argument("--metadata-fields", action="append", metavar="NAME[,NAME...]",
                      help="fields stored as metadata (default: every field that is not the id, content or title)")
    meta.add_argument("--no-metadata", action="store_true", help="store no metadata")
    g.add_argument("--skip-index", action="append", metavar="NAME[,NAME...]",
                   help="metadata fields that are stored but not indexed for filters")
    g.add_argument("--csv-strings", action="store_true",
                   help="keep every CSV metadata value as a string (by default a cell written as a JSON number "
                        "is stored as a number)")
    g.add_argument("--delimiter", metavar="CHAR", type=one_char,
                   help="CSV field delimiter (default: comma, tab for .tsv)")
    t = p.add_argument_group("text files")
    t.add_argument("--glob", action="append", metavar="PATTERN",
                   help="index only files whose name matches (repeatable; default: every file not starting with "
                        "a dot). Files that are not text are skipped and listed")
    t.add_argument("--title-from", choices=("name", "first-line", "none"), default="name",
                   help="title of a text file: its name without extension (default), its first line, or none")
    p.add_argument("--encoding", default="utf-8", type=encoding_name, help="encoding of every source (default: utf-8)")
    p.add_argument("--batch-size", type=positive_int, default=1000, metavar="N",
                   help="documents per add_batch call (default: 1000)")
    p.add_argument("--json", action="store_true", help="print the summary as JSON")


def one_char(text: str) -> str:
    if text in ("\\t", "tab"):
        return "\t"
    if len(text) != 1:
        raise argparse.ArgumentTypeError("must be one character (or \\t for tab)")
    return text


def encoding_name(text: str) -> str:
    import codecs

    try:
        codecs.lookup(text)
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {text!r}") from None
    return text
