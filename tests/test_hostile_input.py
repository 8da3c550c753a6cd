"""Inputs a caller controls whose cost must follow their size: a new metadata key in every
document, a fuzzy distance far beyond any word's length, and a query of very many words with
highlights. Each answer is compared with the one for a harmless input; run before the fixes,
each of these took minutes."""

import gc

import quelvarn


def test_a_new_metadata_key_in_every_document(store_dir):
    n = 20000
    s = quelvarn.Quelvarn(store_dir)
    s.add_batch([f"d{i}" for i in range(n)], ["text"] * n, metadatas=[f'{{"k{i}": {i}}}' for i in range(n)])
    for i in (0, 777, n - 1):
        s.add(f"single{i}", "text", metadata=f'{{"k{i}": "again", "fresh{i}": true}}')
    del s
    gc.collect()
    s = quelvarn.Quelvarn(store_dir)
    for i in (0, 777, n - 1):
        assert [r[0] for r in s.search("text", filter=f'{{"k{i}": {i}}}', limit=10)] == [f"d{i}"]
        assert sorted(r[0] for r in s.search("text", filter=f'{{"k{i}": {{"$exists": true}}}}', limit=10)) == \
            sorted([f"d{i}", f"single{i}"])
        assert [r[0] for r in s.search("text", filter=f'{{"fresh{i}": true}}', limit=10)] == [f"single{i}"]
    assert s.count() == n + 3


def test_a_fuzzy_distance_beyond_every_word_length(store_dir):
    s = quelvarn.Quelvarn(store_dir)
    s.add_batch(["a", "b", "c"], ["hello world", "help", "zebra crossing"], titles=["greeting", None, "road"])
    wide = s.search("helo", fuzzy_dist=100, limit=10)
    assert {r[0] for r in wide} == {"a", "b", "c"}
    assert s.search("helo", fuzzy_dist=2**32 - 1, limit=10) == wide


def test_highlighting_a_query_of_very_many_words(store_dir):
    s = quelvarn.Quelvarn(store_dir)
    s.add("a", "alpha beta gamma " * 40)
    noise = " ".join(f"w{i}" for i in range(100000))
    long = s.search(noise + " beta alpha", match_any=True, highlight=True)
    short = s.search("alpha beta", match_any=True, highlight=True)
    assert [r[5] for r in long] == [r[5] for r in short]
    assert "<em>alpha</em> <em>beta</em>" in long[0][5]
