"""Index tokens of ASCII text, checked against a small reference written from the rules:
tags become spaces, letters are lower-cased, maximal runs of letters and digits are words,
words joined by single '-', '.' or '/' form a group, a group with a digit becomes one token
(its words concatenated), any other group gives each word of two or more bytes."""
import re
import string

from hypothesis import given, settings
from hypothesis import strategies as st

import quelvarn

WORD = re.compile(r"[a-z0-9]+")


def reference_tokens(text):
    if "<" in text:
        text = re.sub(r"<[^>]*>", " ", text)
    text = text.lower()
    words = [(m.start(), m.end()) for m in WORD.finditer(text)]
    groups = []
    for start, end in words:
        if groups:
            prev_end = groups[-1][-1][1]
            if start == prev_end + 1 and text[prev_end] in "-./":
                groups[-1].append((start, end))
                continue
        groups.append([(start, end)])
    out = []
    for group in groups:
        parts = [text[s:e] for s, e in group]
        if len(parts) > 1 and any(c.isdigit() for p in parts for c in p):
            out.append("".join(parts))
        else:
            out.extend(p for p in parts if len(p) >= 2)
    return out


ASCII_TEXT = st.text(
    alphabet=st.sampled_from(string.ascii_letters + string.digits + " -./<>,;:!?'\"\t\n_()"), max_size=80
)
# Every ASCII byte, NUL and the neighbours of the letter and digit ranges included, in texts
# long enough to cross the scanner's 16- and 64-byte blocks.
ANY_ASCII_TEXT = st.text(alphabet=st.characters(max_codepoint=0x7F), max_size=300)


@settings(max_examples=400, deadline=None)
@given(ASCII_TEXT)
def test_ascii_tokens_match_the_reference(text):
    assert quelvarn._tokenize(text) == reference_tokens(text)


@settings(max_examples=300, deadline=None)
@given(ANY_ASCII_TEXT)
def test_any_ascii_bytes_match_the_reference(text):
    assert quelvarn._tokenize(text) == reference_tokens(text)


def test_examples():
    cases = {
        "<b>Hello</b>World": ["hello", "world"],
        "a<b": [],
        "I 7": [],
        "Wi-Fi 6E": ["wi", "fi", "6e"],
        "10.0.0.1 x.y": ["10001"],
        "e-mail a/b/c rev2.0.1 a - b a..b": ["mail", "rev201"],
        "Crème BRÛLÉE Ångström ß 日": ["creme", "brulee", "angstrom", "ß", "日"],
    }
    for text, tokens in cases.items():
        assert quelvarn._tokenize(text) == tokens, text
