"""`quelvarn delete`: delete documents by id or by a metadata filter."""
from __future__ import annotations

import argparse

from quelvarn_cli.common import EXIT_OK, UsageError, plural, print_json, with_store


def run(args) -> int:
    def work(store):
        if args.filter is not None:
            try:
                deleted = store.delete_by_filter(args.filter)
            except ValueError as e:  # a malformed filter
                raise UsageError(str(e)) from None
            return deleted, store.count()
        # The library ignores an absent id, so the ids that were live are counted first.
        live = [i for i in dict.fromkeys(args.ids) if store.get_content(i) is not None]
        for i in live:
            store.delete(i)
        return len(live), store.count()

    deleted, documents = with_store(args.store, readonly=False, work=work)
    if args.json:
        out = {"store": args.store, "deleted": deleted, "documents": documents}
        if args.ids is not None:
            out["absent_ids"] = len(dict.fromkeys(args.ids)) - deleted
        print_json(out)
        return EXIT_OK
    if args.filter is not None:
        what = f"deleted {plural(deleted, 'document')} matching the filter"
    else:
        given = len(dict.fromkeys(args.ids))
        what = f"deleted {plural(deleted, 'document')}"
        if deleted < given:
            absent = given - deleted
            verb = "was" if absent == 1 else "were"
            what += f" ({absent:,} of the {plural(given, 'id')} given {verb} not in the store)"
    print(f"{what}; the store now holds {plural(documents, 'document')}")
    if deleted:
        print(f"(their space is reclaimed by 'quelvarn vacuum {args.store}')")
    return EXIT_OK


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--id", dest="ids", action="append", metavar="ID",
                       help="id of a document to delete (repeatable); an id not in the store is counted, not an error")
    which.add_argument("--filter", metavar="JSON",
                       help='delete every document whose metadata matches, e.g. \'{"year": {"$lt": 1950}}\'')
    p.add_argument("--json", action="store_true", help="print the number deleted and the documents left as JSON")
