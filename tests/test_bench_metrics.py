"""The arithmetic and parsing behind the benchmark's ranking-quality table and its queries
(bench/cranfield_eval.py, bench/workload.py), on hand-made inputs."""
import math
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
cranfield_eval = pytest.importorskip("cranfield_eval")
workload = pytest.importorskip("workload")


@pytest.mark.parametrize(
    "ranked, grades, expected",
    [
        (["a", "b", "c"], {"a": 3, "b": 2, "c": 1}, 1.0),  # ideal order
        (["x", "y"], {"a": 3}, 0.0),  # nothing relevant retrieved
        (["b", "a"], {"a": 2, "b": 1}, (1 + 2 / math.log2(3)) / (2 + 1 / math.log2(3))),
        (["x", "a"], {"a": 1}, 1 / math.log2(3)),
        ([], {}, 0.0),  # no judgements: defined as 0, not a division by zero
    ],
)
def test_ndcg_at_10(ranked, grades, expected):
    assert cranfield_eval.ndcg_at_k(ranked, grades, 10) == pytest.approx(expected)


def test_ndcg_cuts_at_k_but_ideal_uses_all_judgements():
    grades = {f"d{i}": 1 for i in range(12)}
    ranked = [f"x{i}" for i in range(10)] + ["d0", "d1"]  # relevant ones only past rank 10
    assert cranfield_eval.ndcg_at_k(ranked, grades, 10) == 0.0
    assert cranfield_eval.ndcg_at_k([f"d{i}" for i in range(12)], grades, 10) == pytest.approx(1.0)


def test_average_precision_and_mean_over_judged_queries():
    # Relevant at ranks 1 and 3, a third relevant never retrieved: (1/1 + 2/3) / 3.
    assert cranfield_eval.average_precision(["a", "x", "b", "y"], {"a", "b", "c"}) == pytest.approx((1 + 2 / 3) / 3)
    qrels = {1: {"a": 4}, 2: {"b": 1}, 3: {}}
    runs = {1: ["a"]}  # query 2 has no run (counts 0); query 3 has no judgements (left out)
    m = cranfield_eval.evaluate(runs, qrels)
    assert m == {"ndcg@10": pytest.approx(0.5), "map": pytest.approx(0.5), "queries": 2}


def test_sanitize_strips_query_syntax():
    text = 'What is "title:Mach" +flow -2-d (a OR b)^2 / heat?'
    assert cranfield_eval.sanitize(text) == "what is title mach flow 2 d a or b 2 heat"


def test_cranfield_files_parse_with_stray_record_and_unjudged_code(tmp_path):
    cran = tmp_path / "cranfield"
    cran.mkdir()
    (cran / "cran.all.1400").write_text(
        ".I 1\n.T\nwing flow .\n.A\nsmith,j.\n.B\nj. ae. scs. 25, 1958, 324.\n.W\nwing in a\nslipstream .\n"
        ".I 2\n.T\nplate\n.A\n.B\ndepartment of mathematics\n.W\nshear flow past a plate .\n"
        ".I\n"
    )
    (cran / "cran.qry").write_text(".I 001\n.W\nwhat is\nslipstream ?\n.I 004\n.W\nplates .\n.I\n")
    (cran / "cranqrel").write_text("1 1 2\n1 2 4\n2 2 -1\n\n")
    docs = workload.cranfield_docs(str(tmp_path), plain_ids=True)
    assert [(d[0], d[1], d[2]) for d in docs] == [("1", "wing flow .", "wing in a slipstream ."), ("2", "plate", "shear flow past a plate .")]
    assert docs[0][workload.YEAR] == 1958 and docs[0][workload.WORDS] == 5
    assert 1945 <= docs[1][workload.YEAR] < 1965  # no year in the citation: a stable stand-in
    assert docs[0][workload.META] == '{"source":"cranfield","year":1958,"len":5}'
    assert workload.real_corpus.cranfield_queries(str(tmp_path)) == ["what is slipstream ?", "plates ."]
    # Code 1 is the most relevant; -1 is not a judgement of relevance.
    assert workload.real_corpus.cranfield_qrels(str(tmp_path)) == {1: {"1": 3, "2": 1}}


def test_generated_queries_use_words_the_documents_contain():
    bodies = [
        "the shock wave, near a boundary layer",
        "the boundary layer (laminar) separates",
        "heat transfer in the laminar flow",
        "the flow of heat; shock tubes",
        "turbulent boundary flow",
    ]
    docs = [workload._doc(str(i), "", b, "t", 1950 + i) for i, b in enumerate(bodies)]
    q = workload.make_queries(docs, 15)
    assert set(q) == set(workload.CLASSES)
    def within(words, body):
        return all(re.search(rf"\b{w}\b", body) for w in words)

    for cls, specs in q.items():
        for s in specs:
            if cls in ("1 term", "2 terms", "3 terms", "2 terms + filter"):
                words = s["terms"]
                assert len(set(words)) == len(words) == {"1": 1, "2": 2, "3": 3}[cls[0]]
                assert any(within(words, b) for b in bodies), (cls, s)
            elif "terms" in s:
                assert all(any(within([w], b) for b in bodies) for w in s["terms"]), (cls, s)
            elif "phrase" in s:
                assert any(" ".join(s["phrase"]) in b for b in bodies), s  # never across punctuation
            else:
                word, typo = s["word"], s["fuzzy"]
                assert len(word) == len(typo) >= 5 and sum(a != b for a, b in zip(word, typo)) == 1
    assert {s["year_min"] for s in q["2 terms + filter"]} == {1952}  # 70th percentile of 1950..1954
    df2 = {"the", "boundary", "flow", "heat", "laminar", "shock", "layer"}  # every word in two or more documents
    assert {s["terms"][0] for s in q["rare term"]} <= df2
