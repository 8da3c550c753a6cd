"""`quelvarn search`: the three search methods of the library, with filters, paging and
highlights, printed for people or as JSON."""
from __future__ import annotations

import argparse
import html
import json
import os
import sys

from quelvarn_cli.common import EXIT_OK, UsageError, non_negative_int, open_store, positive_int, print_json, store_error


def check(args, parser: argparse.ArgumentParser) -> None:
    if args.page is not None and args.page_size is None:
        parser.error("--page needs --page-size")
    if args.page_size is not None and args.limit is not None:
        parser.error("--limit and --page-size do not go together (a page has --page-size results)")
    if args.mode != "plain" and args.fuzzy is not None:
        parser.error("--fuzzy works with --mode plain only")
    if args.mode == "query" and args.match_any:
        parser.error("--match-any does not apply to --mode query (its words are optional unless marked +)")
    if args.mode != "query" and args.default_operator is not None:
        parser.error("--default-operator works with --mode query only")
    if args.mode == "bm25" and (args.title_boost is not None or args.body_boost is not None):
        parser.error("--title-boost and --body-boost work with --mode plain or query")


def run(args) -> int:
    kwargs = {"filter": args.filter, "return_content": args.content, "highlight": args.highlight}
    if args.highlight_window is not None:
        kwargs["highlight_window"] = args.highlight_window
    if args.page_size is not None:
        kwargs["page"] = (args.page or 1) - 1
        kwargs["page_size"] = args.page_size
    else:
        kwargs["limit"] = args.limit if args.limit is not None else 10
    if args.mode != "query" and args.match_any:
        kwargs["match_any"] = True
    if args.fuzzy is not None:
        kwargs["fuzzy_dist"] = args.fuzzy
    if args.title_boost is not None:
        kwargs["title_boost"] = args.title_boost
    if args.body_boost is not None:
        kwargs["body_boost"] = args.body_boost
    if args.default_operator is not None:
        kwargs["default_operator"] = args.default_operator
    store = open_store(args.store, readonly=True)
    method = {"plain": store.search, "bm25": store.search_bm25, "query": store.search_query}[args.mode]
    try:
        rows = method(args.query, **kwargs)
    except ValueError as e:  # the arguments themselves: a bad filter, a non-finite boost
        raise UsageError(str(e)) from None
    except (OSError, RuntimeError) as e:
        raise store_error(e) from None
    finally:
        del method, store
    results = [{"id": r[0], "score": r[1], "title": r[2], "metadata": _metadata_value(r[3]),
                "content": r[4], "highlight": r[5]} for r in rows]
    if args.json:
        print_json({"query": args.query, "mode": args.mode, "page": kwargs.get("page", 0) + 1,
                     "count": len(results), "results": results})
        return EXIT_OK
    if not results:
        print("no results")
        return EXIT_OK
    first = kwargs.get("page", 0) * kwargs.get("page_size", 0) + 1
    emphasis = _emphasis()
    for n, r in enumerate(results, first):
        title = f"  {r['title']}" if r["title"] else ""
        print(f"{n}. {r['id']}  [{r['score']:.3f}]{title}")
        if rows[n - first][3] not in ("{}", ""):
            print(f"   metadata: {_clip(rows[n - first][3], 200)}")
        if r["highlight"]:
            print(f"   {_render_highlight(r['highlight'], emphasis)}")
        if r["content"] is not None:
            print("   " + r["content"].replace("\n", "\n   "))
    return EXIT_OK


def _metadata_value(text: str):
    try:
        return json.loads(text)
    except ValueError:
        return text


def _clip(s: str, n: int) -> str:
    return s if len(s) <= n else s[: n - 3] + "..."


def _emphasis():
    """Markers around highlighted words: bold on a colour terminal, ** otherwise."""
    if sys.stdout.isatty() and not os.environ.get("NO_COLOR") and os.environ.get("TERM") != "dumb":
        return "\033[1m", "\033[0m"
    return "**", "**"


def _render_highlight(snippet: str, emphasis) -> str:
    # Snippets are HTML: matches in <em>, the text escaped. A literal "<em>" in the text arrives
    # escaped, so replacing the tags first and unescaping after cannot confuse the two.
    text = snippet.replace("<em>", emphasis[0]).replace("</em>", emphasis[1])
    return " ".join(html.unescape(text).split())


def configure(p: argparse.ArgumentParser) -> None:
    p.add_argument("store", help="store directory")
    p.add_argument("query", help="the query text")
    p.add_argument("--mode", choices=("bm25", "plain", "query"), default="bm25",
                   help="bm25: BM25 ranking, every word required unless --match-any (default); plain: word "
                        "matching with title/body boosts and --fuzzy; query: the query language "
                        "(+required -excluded \"phrases\" AND OR NOT ( ) title: body: ^boost)")
    p.add_argument("--filter", metavar="JSON",
                   help='metadata filter, e.g. \'{"year": {"$gte": 2000}, "lang": {"$in": ["en", "fr"]}}\'')
    p.add_argument("--limit", type=non_negative_int, metavar="N", help="number of results (default: 10)")
    p.add_argument("--page", type=positive_int, metavar="N", help="page number, 1 for the first (with --page-size)")
    p.add_argument("--page-size", type=non_negative_int, metavar="N", help="results per page")
    p.add_argument("--highlight", action="store_true", help="show a snippet with the matching words marked")
    p.add_argument("--highlight-window", type=non_negative_int, metavar="WORDS",
                   help="words in a snippet (default: 30)")
    p.add_argument("--content", action="store_true", help="show each result's whole text")
    p.add_argument("--fuzzy", type=non_negative_int, metavar="EDITS",
                   help="plain mode: accept words within this many edits of a query word")
    p.add_argument("--match-any", action="store_true", help="plain and bm25 modes: any query word suffices")
    p.add_argument("--title-boost", type=float, metavar="X", help="plain and query modes: weight of title matches")
    p.add_argument("--body-boost", type=float, metavar="X", help="plain and query modes: weight of body matches")
    p.add_argument("--default-operator", choices=("and", "or"),
                   help="query mode: whether words without + or - are required (and) or optional (or, default)")
    p.add_argument("--json", action="store_true",
                   help="print one JSON object: query, mode, page, count and results (id, score, title, metadata, "
                        "content, highlight)")
