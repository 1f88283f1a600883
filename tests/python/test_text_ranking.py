"""BM25 scores of find_similar's text_only and of SCORE BM25 statements
against a reference written here from the rules README.md's "How text is
ranked" gives a user, and from nothing of the store's code: what a word is,
what a document and a query hold of them, the one-byte lengths, the
statistics and the formula. So a change of any of those rules fails here
until the README says the new one.

The engine computes in 32-bit floats and the reference in 64-bit ones:
they agree to about 7 digits, where each rule the reference could get wrong
moves a score in the third or fourth.
"""
import gc
import math
import random
import unicodedata

import pytest

import _zelkor

K1 = 1.2
B = 0.75
LONG_WORD_BYTES = 40

# Python's unicodedata does not give the Alphabetic property. Letters (L*)
# and letter numbers (Nl) all have it; of the marks and symbols below, those
# listed as alphabetic have it and the others do not. The corpus uses no
# other mark or symbol (checked by word_char).
ALPHABETIC = {
    "\u093f",  # DEVANAGARI VOWEL SIGN I (Mc)
    "\u0940",  # DEVANAGARI VOWEL SIGN II (Mc)
    "\u0345",  # COMBINING GREEK YPOGEGRAMMENI (Mn)
    "\u24b6",  # CIRCLED LATIN CAPITAL LETTER A (So)
    "\u24d0",  # CIRCLED LATIN SMALL LETTER A (So)
}
NOT_ALPHABETIC = {
    "\u0301",  # COMBINING ACUTE ACCENT
    "\u0307",  # COMBINING DOT ABOVE, which lower-casing İ makes
    "\u094d",  # DEVANAGARI SIGN VIRAMA
    "\u2122",  # TRADE MARK SIGN
    "\U0001f642",  # SLIGHTLY SMILING FACE
}


def word_char(c):
    if c < "\x80":
        return c.isascii() and c.isalnum()
    if c in ALPHABETIC:
        return True
    if c in NOT_ALPHABETIC:
        return False
    cat = unicodedata.category(c)
    if cat[0] in "MS":
        raise AssertionError(f"classify U+{ord(c):04X} in ALPHABETIC or NOT_ALPHABETIC")
    return cat[0] == "L" or cat in ("Nd", "Nl", "No")


def runs(text):
    """The maximal runs of word characters, in order."""
    out, cur = [], ""
    for c in text:
        if word_char(c):
            cur += c
        elif cur:
            out.append(cur)
            cur = ""
    if cur:
        out.append(cur)
    return out


def words(text):
    """A text's distinct words: runs, each lower-cased as a whole."""
    return {w.lower() for w in runs(text)}


def terms(word):
    """What the index holds of one word: lower-casing can make a character
    that is no word character (İ gives i and U+0307), which splits it again;
    pieces of 40 bytes or more are left out."""
    return [p for p in runs(word) if len(p.encode()) < LONG_WORD_BYTES]


def stored_length(n):
    """The length one byte keeps: exact up to 40, then steps of 2 (eight
    of them), 4 (eight), 8, ..., rounded down to a step."""
    value, step, kept = 40, 2, 40
    if n <= 40:
        return n
    while True:
        for _ in range(8):
            value += step
            if value > n:
                return kept
            kept = value
        step *= 2


def text_of(properties, summary=None):
    """The text a document is made of: every text value of the properties
    (lists and dicts walked through; keys, numbers and bytes add nothing),
    then the summary."""
    parts = []

    def walk(v):
        if isinstance(v, str):
            parts.append(v)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, dict):
            for key in sorted(v):
                walk(v[key])

    for key in sorted(properties):
        walk(properties[key])
    if summary is not None:
        parts.append(summary)
    return " ".join(parts)


def bm25(documents, query):
    """koid -> score of every document for `query`. `documents` maps every
    KOID of the store (every subject's, every type's, with text or not) to
    its text."""
    held = {koid: [t for w in sorted(words(text)) for t in terms(w)] for koid, text in documents.items()}
    n_docs = len(held)
    avgdl = sum(len(ts) for ts in held.values()) / n_docs
    asked = {t for w in words(query) for t in terms(w)}
    doc_freq = {t: sum(t in ts for ts in held.values()) for t in asked}
    scores = {}
    for koid, ts in held.items():
        dl = stored_length(len(ts))
        score = 0.0
        for t in asked:
            tf = ts.count(t)
            if tf:
                idf = math.log(1 + (n_docs - doc_freq[t] + 0.5) / (doc_freq[t] + 0.5))
                score += idf * (K1 + 1) * tf / (tf + K1 * (1 - B + B * dl / avgdl))
        scores[koid] = score
    return scores


# Texts of alice's notes, each showing a rule.
NOTES = [
    "kiwi kiwi kiwi banana",  # a word repeated in a text counts once
    "Kiwi, banana; KIWI! banana-bread",  # case, punctuation, '-'
    "x" * 39 + " kiwi",  # 39 bytes: a word
    "y" * 40 + " kiwi",  # 40 bytes: left out, and not in the length
    "\u00e9" * 20 + " plum",  # 20 letters, 40 bytes: left out
    "\u00e9" * 19 + "e plum",  # 39 bytes
    "cafe\u0301 au lait",  # decomposed é: the accent ends the word "cafe"
    "caf\u00e9 noir",  # composed é is a letter: "café"
    "re\u0301sume\u0301 fig",  # an accent inside a word splits it: "re", "sume"
    "\u0939\u093f\u0928\u094d\u0926\u0940 kiwi",  # हिन्दी: vowel signs kept, the virama splits
    "\u03b1\u0345\u03b4\u03b7\u03c2 fig",  # ᾳδης: this mark is alphabetic and stays inside
    "\u0130zmir \u0130stanbul",  # İ lower-cases to i + U+0307: "i" twice, "zmir", "stanbul"
    "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u0399\u0391",  # ΟΔΟΣ ΣΟΦΙΑ: final sigma, then σ
    "\u5317\u4eac\u5927\u5b66 \u6771\u4eac plum",  # a run of CJK characters is one word
    "snake_case well-known don't",  # '_', '-' and '\'' separate
    "\u24b6 \u00b2 \u216b \u00bd kiwi\u2122 \U0001f642fig",  # Ⓐ ² Ⅻ ½ are words; ™ and emoji separate
    "",
]


def long_text(n, rng):
    # n distinct words, so lengths past 40 round down to a step.
    return " ".join(f"w{i}" for i in rng.sample(range(400), n)) + " kiwi"


VOCABULARY = ["kiwi", "plum", "fig", "banana", "cherry", "lime", "pear", "apple", "date", "guava"]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    rng = random.Random(107)
    path = str(tmp_path_factory.mktemp("ranking") / "db")
    db = _zelkor.zelkor(path)
    documents = {}  # every object's text
    readable = set()  # alice's objects
    notes = set()  # alice's Note objects

    def remember(subject, type_name, properties, summary=None):
        semantic = {"summary": summary} if summary is not None else None
        koid = db.remember(subject, type_name, properties, semantic=semantic)["koid"]
        documents[koid] = text_of(properties, summary)
        if subject == "alice":
            readable.add(koid)
            if type_name == "Note":
                notes.add(koid)

    for text in NOTES:
        remember("alice", "Note", {"text": text})
    for n in (41, 45, 61, 100, 130, 300):
        remember("alice", "Note", {"text": long_text(n, rng)})
    for _ in range(30):
        # Words repeated within a text, lengths from 1 to 60, the common
        # words more often.
        text = " ".join(rng.choices(VOCABULARY, weights=range(10, 0, -1), k=rng.randint(1, 60)))
        remember("alice", "Note", {"text": text})
    # Keys, numbers and bytes hold no words; nested texts and the summary do.
    remember("alice", "Note", {"banana": 1815, "raw": b"kiwi", "tags": ["plum", {"k": "fig lime"}]}, "summary words")
    remember("alice", "Note", {"n": 7})
    # Objects alice cannot read, and of another type, still count in the
    # statistics.
    remember("alice", "Other", {"text": "kiwi plum"})
    for text in ("kiwi", "kiwi fig", "pear", "x" * 39):
        remember("bob", "Note", {"text": text})
    # The test of reopening replaces the instance.
    opened = {"db": db, "path": path, "documents": documents, "readable": readable, "notes": notes}
    del db
    yield opened
    opened.clear()
    gc.collect()


QUERIES = [
    "kiwi",
    "kiwi kiwi KIWI",  # a word repeated in the query counts once
    "banana kiwi plum",
    "fig lime",
    "x" * 39,
    "y" * 40,  # left out: no word to find
    "\u00e9" * 19 + "e",
    "cafe",
    "caf\u00e9",
    "re sume",
    "r\u00e9sum\u00e9",
    "\u0939\u093f\u0928\u094d\u0926\u0940",
    "\u03b1\u0345\u03b4\u03b7\u03c2",
    "\u03b1 \u03b4\u03b7\u03c2",
    "i stanbul",
    "\u0130stanbul",
    "\u0130zmir \u0130stanbul",  # "i" from both words, counted once
    "istanbul",
    "\u03bf\u03b4\u03bf\u03c2",  # οδος, with final sigma
    "\u03c3\u03bf\u03c6\u03b9\u03b1",
    "\u5317\u4eac\u5927\u5b66",
    "\u5317\u4eac",
    "\u24d0 2 \u00b2",
    "1815 banana summary",
    "snake case",
    "w3 w17 w250 kiwi",
    "cherry guava date",
    "apple-pear",
]


def check_find_similar(db, documents, readable):
    for query in QUERIES:
        want = bm25(documents, query)
        hits = db.find_similar("alice", text=query, fusion="text_only", k=len(readable))
        assert sorted(h["ko"]["koid"] for h in hits) == sorted(readable)
        for h in hits:
            assert h["index_lag_ms"] == 0
            koid = h["ko"]["koid"]
            assert math.isclose(h["score"], want[koid], rel_tol=2e-6, abs_tol=1e-9), (
                query,
                documents[koid][:60],
                h["score"],
                want[koid],
            )


def check_statement(db, documents, notes):
    for query in QUERIES:
        want = bm25(documents, query)
        if not any(want[k] > 0 for k in notes):
            continue  # no BM25 match: the statement falls back to word overlap
        # Its best 10, score 0 filling up in KOID order.
        ranked = sorted(notes, key=lambda k: (-want[k], k))
        rows = db.zelkor(f'MATCH Note SIMILAR TO "{query}" SCORE BM25 RETURN *', "alice")
        assert [r["koid"] for r in rows] == ranked[:10], query
        for r in rows:
            assert math.isclose(r["score"], want[r["koid"]], rel_tol=2e-6, abs_tol=1e-9), (query, r["score"])


def test_find_similar_scores_as_the_readme_computes(store):
    check_find_similar(store["db"], store["documents"], store["readable"])


def test_score_bm25_statements_rank_and_score_as_the_readme_computes(store):
    check_statement(store["db"], store["documents"], store["notes"])


def test_scores_hold_after_the_store_is_reopened_from_its_checkpoint(store):
    del store["db"]
    gc.collect()
    store["db"] = _zelkor.zelkor(store["path"])
    check_find_similar(store["db"], store["documents"], store["readable"])
    check_statement(store["db"], store["documents"], store["notes"])

