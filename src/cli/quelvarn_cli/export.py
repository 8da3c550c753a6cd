"""`quelvarn export`: write every live document (or those a filter selects) as JSON Lines,
either one object per document or in the newline-delimited bulk-load format that search
engines take (an action line, then the document)."""
from __future__ import annotations

import argparse
import json
import os
import sys

from quelvarn_cli.common import EXIT_OK, CliError, UsageError, plural, with_store
from quelvarn_cli.progress import Progress

_string = json.JSONEncoder(ensure_ascii=False).encode


class _Number:
    """A number as the store holds it. Python would read 2.50 as 2.5 and 1e400 as infinity
    (which is not JSON at all), so numbers are written back with the digits they had."""

    __slots__ = ("text",)

    def __init__(self, text: str):
        self.text = text


class _Object(list):
    """A JSON object as its members in order, duplicates kept, exactly as stored."""


def _parse_metadata(text: str, doc_id: str) -> _Object:
    try:
        value = json.loads(text, parse_int=_Number, parse_float=_Number, object_pairs_hook=_Object)
    except ValueError as e:
        raise CliError(f"document {doc_id!r}: its metadata is not valid JSON ({e})") from None
    if not isinstance(value, _Object):
        raise CliError(f"document {doc_id!r}: its metadata is not a JSON object")
    return value


def _dump(value) -> str:
    # Compact, and on one line whatever the whitespace of the stored text.
    if isinstance(value, _Object):
        return "{" + ",".join(f"{_string(k)}:{_dump(v)}" for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_dump(v) for v in value) + "]"
    if isinstance(value, _Number):
        return value.text
    if isinstance(value, str):
        return _string(value)
    return json.dumps(value)  # true, false, null


# Members a bulk document line takes from the document itself; metadata of the same name loses.
_DOCUMENT_FIELDS = ("title", "content")


def _jsonl(doc_id: str, content: str, title: str, metadata: _Object) -> str:
    return (f'{{"id":{_string(doc_id)},"title":{_string(title)},"content":{_string(content)},'
            f'"metadata":{_dump(metadata)}}}\n')


def _bulk(doc_id: str, content: str, title: str, metadata: _Object) -> str:
    members = [("title", title), ("content", content)] + [(k, v) for k, v in metadata if k not in _DOCUMENT_FIELDS]
    return f'{{"index":{{"_id":{_string(doc_id)}}}}}\n{_dump(_Object(members))}\n'


def run(args) -> int:
    filter_json = args.filter if args.filter is not None else "{}"  # the empty filter selects every document

    def work(store):
        try:
            return store.retrieve_items(filter_json)
        except ValueError as e:  # a malformed filter
            raise UsageError(str(e)) from None

    items = with_store(args.store, readonly=True, work=work)
    to_stdout = args.output in (None, "-")
    if to_stdout:
        sys.stdout.flush()
        out, tmp = sys.stdout.buffer, None
    else:
        # Written beside the target and renamed over it at the end, so a failed export leaves
        # an earlier file of that name as it was.
        target = os.path.abspath(args.output)
        tmp = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{os.getpid()}.tmp")
        try:
            out = open(tmp, "xb")
        except OSError as e:
            raise CliError(f"cannot write {args.output}: {e.strerror}") from None
    line_of = _bulk if args.format == "bulk" else _jsonl
    progress = Progress(len(items), label="exporting")
    shadowed = 0
    try:
        try:
            for n, (doc_id, content, title, metadata_text) in enumerate(items, 1):
                metadata = _parse_metadata(metadata_text, doc_id)
                if args.format == "bulk" and any(k in _DOCUMENT_FIELDS for k, _ in metadata):
                    shadowed += 1
                out.write(line_of(doc_id, content, title, metadata).encode("utf-8"))
                progress.advance(1)
                progress.set_docs(n)
            out.flush()
        finally:
            progress.finish()
            if tmp is not None:
                out.close()
        if tmp is not None:
            os.replace(tmp, target)
            tmp = None
    except OSError as e:
        if isinstance(e, BrokenPipeError):
            raise
        raise CliError(f"cannot write {args.output or 'standard output'}: {e.strerror or e}") from None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
    if shadowed:
        print(f"quelvarn export: {plural(shadowed, 'document')} {'has' if shadowed == 1 else 'have'} metadata named "
              f"{' or '.join(_DOCUMENT_FIELDS)}; the bulk lines give the document's own instead", file=sys.stderr)
    if not to_stdout:
        print(f"exported {plural(len(items), 'document')} to {args.output}")
    return EXIT_OK


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("--filter", metavar="JSON", help="export only the documents whose metadata matches")
    p.add_argument("--format", choices=("jsonl", "bulk"), default="jsonl",
                   help='jsonl: one {"id", "title", "content", "metadata"} object per line (default); bulk: for '
                        'each document an action line {"index": {"_id": ID}} and then the document, its metadata '
                        "members beside title and content")
    p.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")
