"""find_similar over a few hundred objects against a model of the search
written here in plain Python: the candidates (live, readable), the halves,
each fusion, the order (score descending, KOID ascending), the zeros that
fill up to k, and the cut.

The model computes cosines in single precision in the kernel's order, so
vector-only scores and RRF scores must match to the bit. BM25 values are the
text engine's own (its statistics count replaced documents until a merge):
each text here is one word, and the words' document counts lie far apart,
so BM25 ranks documents by their word's count, rarest first, whatever the
engine's counts of replaced documents.
"""
import gc
import math
import random
import struct

import pytest

import _zelkor

DIM = 8
# Words and how many objects carry each; the rest carry no text.
COUNTS = {"ash": 3, "birch": 10, "cedar": 30, "elm": 90, "fir": 137}
VOCAB = list(COUNTS) + ["yew"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def cosine(a, b):
    # The kernel's single-precision cosine: products and sums rounded each
    # step, in index order.
    if len(a) != len(b) or not a:
        return 0.0
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot = f32(dot + f32(x * y))
        na = f32(na + f32(x * x))
        nb = f32(nb + f32(y * y))
    if na == 0.0 or nb == 0.0:
        return 0.0
    # Clamped: the roundings may carry a vector against itself past 1.
    return max(-1.0, min(1.0, f32(dot / f32(f32(math.sqrt(na)) * f32(math.sqrt(nb))))))


def rrf_score(ranks):
    score = 0.0
    for r in ranks:
        if r is not None:
            score = f32(score + f32(1.0 / f32(r + 61.0)))
    return score


class Model:
    """The store as the test wrote it: current version per KOID, forgotten
    ones dropped, and who may read what."""

    def __init__(self):
        self.objects = {}  # koid -> dict(type, owner, text, vector)

    def readable(self, subject, o):
        # The owner reads; bob reads memos through the policy.
        return o["owner"] == subject or (subject == "bob" and o["type"] == "memo")

    def candidates(self, subject):
        return sorted(k for k, o in self.objects.items() if self.readable(subject, o))

    def text_scores(self, text):
        # Not BM25's values, its order: one-word documents rank by the
        # word's rarity.
        query = set(text.split())
        return {k: 1.0 / COUNTS[o["text"]] for k, o in self.objects.items() if o["text"] in query}

    def vector_scores(self, vector):
        return {k: cosine(vector, o["vector"]) for k, o in self.objects.items() if o["vector"] is not None}

    def search(self, subject, text, vector, k, fusion):
        """(koid, score) best first, as the search ranks them."""
        xh = self.text_scores(text) if text is not None else None
        vh = self.vector_scores(vector) if vector is not None else None
        cands = self.candidates(subject)
        if text is None and fusion == "vector_only":
            # Only the vector index's objects, scored by their embeddings.
            scored = [(vh[c], c) for c in cands if vh is not None and c in vh]
        else:
            v = {c: (vh.get(c, 0.0) if vh is not None else 0.0) for c in cands}
            t = {c: (xh.get(c, 0.0) if xh is not None else 0.0) for c in cands}
            if fusion == "vector_only":
                scored = [(v[c], c) for c in cands]
            elif fusion == "text_only":
                scored = [(t[c], c) for c in cands]
            else:
                ranks = {}
                for half in (v, t):
                    order = sorted(cands, key=lambda c: (-half[c], c))
                    for pos, c in enumerate(order):
                        if half[c] > 0:
                            ranks.setdefault(c, [None, None])[0 if half is v else 1] = pos
                scored = [(rrf_score(ranks.get(c, [None, None])), c) for c in cands]
        scored.sort(key=lambda p: (-p[0], p[1]))
        return [(c, s) for s, c in scored[:k]]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    rng = random.Random(46)
    db = _zelkor.zelkor(str(tmp_path_factory.mktemp("sim") / "db"))
    db.remember(
        "root",
        "zelkor:policy",
        {"target_type": "memo", "rules": [{"principal": "bob", "action": "read", "effect": "allow"}]},
        roles=["admin"],
    )
    model = Model()

    def embedding():
        return [f32(rng.uniform(-1, 1)) for _ in range(DIM)] if rng.random() < 0.8 else None

    texts = [w for w, n in COUNTS.items() for _ in range(n)]
    texts += [""] * (300 - len(texts))
    rng.shuffle(texts)
    for i, text in enumerate(texts):
        owner = "alice" if rng.random() < 0.7 else "bob"
        kind = "memo" if rng.random() < 0.4 else "note"
        vector = embedding()
        props = {"body": text, "n": i} if text else {"n": i}
        got = db.remember(owner, kind, props, semantic={"embedding": vector} if vector else None)
        model.objects[got["koid"]] = {"type": kind, "owner": owner, "text": text, "vector": vector}
    koids = sorted(model.objects)
    for koid in rng.sample(koids, 40):
        # A new embedding (or none), the same text.
        o = model.objects[koid]
        vector = embedding()
        props = {"body": o["text"], "n": -1} if o["text"] else {"n": -1}
        db.remember(o["owner"], o["type"], props, semantic={"embedding": vector} if vector else None, koid=koid)
        o.update(vector=vector)
    for koid in rng.sample(koids, 30):
        db.forget(model.objects[koid]["owner"], koid)
        del model.objects[koid]
    yield db, model, rng
    del db


def queries(rng):
    out = []
    for _ in range(12):
        text = " ".join(rng.sample(VOCAB, rng.randint(1, 3))) if rng.random() < 0.8 else None
        vector = [f32(rng.uniform(-1, 1)) for _ in range(DIM)] if rng.random() < 0.8 or text is None else None
        out.append((rng.choice(["alice", "bob", "carol"]), text, vector, rng.choice([1, 3, 10, 50, 400])))
    return out


@pytest.mark.parametrize("fusion", ["vector_only", "text_only", "rrf"])
def test_find_similar_matches_the_model(store, fusion):
    db, model, rng = store
    for subject, text, vector, k in queries(random.Random(fusion)):
        want = model.search(subject, text, vector, k, fusion)
        got = [
            (h["ko"]["koid"], h["score"])
            for h in db.find_similar(subject, text=text, vector=vector, k=k, fusion=fusion)
        ]
        where = (subject, text, vector is not None, k, fusion)
        assert [c for c, _ in got] == [c for c, _ in want], where
        text_scored = fusion == "text_only" or (fusion == "vector_only" and text is not None)
        if not text_scored:
            assert [s for _, s in got] == [s for _, s in want], where
            continue
        if fusion == "vector_only":
            # The index's similarities are the stored cosines, to the bit.
            assert [s for _, s in got] == [s for _, s in want], where
            continue
        # BM25: zero exactly where the model scores none, and documents of
        # one word equal.
        assert [s == 0.0 for _, s in got] == [s == 0.0 for _, s in want], where
        for (_, a), (_, b), (_, ma), (_, mb) in zip(got, got[1:], want, want[1:]):
            assert (a == b) == (ma == mb), where


TOO_LARGE = "is too large for a single-precision cosine: its squared norm overflows"
TOO_SMALL = "is too small for a single-precision cosine: its squared norm underflows"
# Vectors at the edges of single precision (largest 3.4e38, least above 0
# 1.4e-45): (name, vector, exception, text after the argument's name)
# where it is refused, both as an embedding and as a query vector.
EXTREME = [
    ("ordinary", [3.0, 4.0, 0.0], None, None),
    ("zero", [0.0, 0.0, 0.0], None, None),
    ("large", [1.8e19, 0.0, 1.0], None, None),
    ("small", [1.1e-19, 0.0, 0.0], None, None),
    ("squared norm overflows", [1e20, 1e20, 0.0], RuntimeError, TOO_LARGE),
    ("squared norm overflows in the sum", [1.5e19, 0.0, 1.5e19], RuntimeError, TOO_LARGE),
    ("squared norm underflows", [1e-30, 1e-30, 0.0], RuntimeError, TOO_SMALL),
    ("squared norm subnormal", [1e-22, 1e-22, 0.0], RuntimeError, TOO_SMALL),
    ("squared norm subnormal, one item", [9e-23, 0.0, 0.0], RuntimeError, TOO_SMALL),
    ("every item underflows", [1e-50, 0.0, 0.0], ValueError, None),
]


def extreme_refusal(exc, text, argument, code):
    if exc is ValueError:
        return f"every item rounds to 0 in a 32-bit float, item 0 (1e-50) included while processing '{argument}'"
    return f"{code}: {'embedding' if argument == 'embedding' else 'query vector'} {text}"


def test_extreme_vectors_are_refused_or_scored_as_the_cosine_scores_them(path):
    db = _zelkor.zelkor(path)
    model = Model()
    for name, vector, exc, text in EXTREME:
        if exc is not None:
            with pytest.raises(exc) as e:
                db.remember("alice", "x", {"name": name}, semantic={"embedding": vector})
            assert str(e.value) == extreme_refusal(exc, text, "embedding", "INVALID_OBJECT"), name
            continue
        got = db.remember("alice", "x", {"name": name}, semantic={"embedding": vector})
        model.objects[got["koid"]] = {"type": "x", "owner": "alice", "text": "", "vector": [f32(x) for x in vector]}
    assert len(db.zelkor("MATCH x RETURN *", "alice")) == len(model.objects)

    for name, vector, exc, text in EXTREME:
        if exc is not None:
            with pytest.raises(exc) as e:
                db.find_similar("alice", vector=vector, fusion="vector_only")
            assert str(e.value) == extreme_refusal(exc, text, "vector", "INVALID_QUERY"), name
            continue
        want = model.search("alice", None, [f32(x) for x in vector], 10, "vector_only")
        got = [(h["ko"]["koid"], h["score"]) for h in db.find_similar("alice", vector=vector, k=10, fusion="vector_only")]
        assert got == want, name
        if name != "zero":
            # Each scorable vector points the way it points.
            same = [c for c, o in model.objects.items() if o["vector"] == [f32(x) for x in vector]]
            assert dict(got)[same[0]] == pytest.approx(1.0), name
    del db
    gc.collect()


def squared_norm(v):
    # As the kernel sums it: each square rounded, then added, in order.
    total = 0.0
    for x in v:
        total = f32(total + f32(x * x))
    return total


def exact_cosine(a, b):
    # In double, of the single-precision items: far closer than 1e-6.
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0.0 or nb == 0.0 else dot / (na * nb)


def magnitude_vectors():
    # Each magnitude from 1e-40 to 1e20 (and the subnormal squares between
    # 1e-19 and 1e-23 more finely) in each position: alone, among ordinary
    # items, and among items of its own size.
    mags = [10.0**e for e in range(-40, 21)] + [m * 10.0**e for e in range(-23, -18) for m in (1.1, 3, 9)]
    out = []
    for m in mags:
        for p in range(3):
            alone = [0.0, 0.0, 0.0]
            alone[p] = m
            mixed = [0.6, -0.8, 0.3]
            mixed[p] = m
            own = [m, -m / 2, m / 3]
            own = own[p:] + own[:p]
            out += [[f32(x) for x in v] for v in (alone, mixed, own)]
    return out


def refusal(v):
    n = squared_norm(v)
    if math.isinf(n):
        return TOO_LARGE
    if n < sum(1 for x in v if x != 0.0) * 2.0**-126:
        return TOO_SMALL
    return None


def store_and_search(db, vectors):
    # Each vector, stored and then searched for, is refused with the
    # documented text exactly when refusal() says so; every other one scores
    # within 1e-6 of the exact cosine against every stored vector, never
    # above 1. Returns how many were stored.
    stored = {}
    for i, v in enumerate(vectors):
        text = refusal(v)
        if text is not None:
            with pytest.raises(RuntimeError) as e:
                db.remember("alice", "m", {"n": i}, semantic={"embedding": v})
            assert str(e.value) == f"INVALID_OBJECT: embedding {text}", v
            continue
        stored[db.remember("alice", "m", {"n": i}, semantic={"embedding": v})["koid"]] = v

    for q in vectors:
        text = refusal(q)
        if text is not None:
            with pytest.raises(RuntimeError) as e:
                db.find_similar("alice", vector=q, k=len(vectors), fusion="vector_only")
            assert str(e.value) == f"INVALID_QUERY: query vector {text}", q
            continue
        hits = db.find_similar("alice", vector=q, k=len(vectors), fusion="vector_only")
        assert len(hits) == len(stored)
        for h in hits:
            v = stored[h["ko"]["koid"]]
            assert h["score"] <= 1.0, (q, v)
            assert abs(h["score"] - exact_cosine(q, v)) <= 1e-6, (q, v, h["score"])
    return len(stored)


# Every vector is refused with the documented text exactly when its squared
# norm overflows or underflows (below n * 2^-126 for n items that are not
# 0); every other one scores within 1e-6 of the exact cosine against every
# stored vector, never above 1.
def test_vectors_of_every_magnitude_are_refused_or_scored_near_the_exact_cosine(path):
    db = _zelkor.zelkor(path)
    vectors = magnitude_vectors()
    assert refusal([f32(9e-23), 0.0, 0.0]) == TOO_SMALL and refusal([f32(3e-22), f32(4e-22), 0.0]) == TOO_SMALL
    assert 0 < store_and_search(db, vectors) < len(vectors)
    del db
    gc.collect()


def many_items(n, head, tail, last=None):
    # n items: the first half `head`, the rest `tail`, the last one `last`.
    v = [f32(head)] * (n // 2) + [f32(tail)] * (n - n // 2)
    if last is not None:
        v[-1] = f32(last)
    return v


# Vectors of many items: those whose items are all tiny have a normal
# squared norm but subnormal squares and products, and are refused; those
# at n * 2^-126 and ordinary ones with a few tiny items score within 1e-6
# of the exact cosine. At 32 items the first two are the pair that scored
# 2.3e-6 off.
@pytest.mark.parametrize("n", [16, 32, 384, 1536])
def test_vectors_of_many_tiny_items_are_refused_or_scored_near_the_exact_cosine(path, n):
    rng = random.Random(n)
    ordinary = [f32(rng.gauss(0, 1)) for _ in range(n)]
    with_tiny = list(ordinary)
    for i, x in zip(rng.sample(range(n), 3), [1e-25, 1e-40, 0.0]):
        with_tiny[i] = f32(x)
    rows = [
        ("tiny", many_items(n, 2.5928635219555293e-20, 1.2556470193279412e-20), TOO_SMALL),
        ("tiny query", many_items(n, 2.94761879612239e-20, 7.293209263962397e-21), TOO_SMALL),
        ("tiny, both signs", many_items(n, 3e-20, -1e-21, 2e-20), TOO_SMALL),
        ("at n * 2^-126", many_items(n, 2.0**-63, -(2.0**-63)), None),
        ("below n * 2^-126", many_items(n, 2.0**-63, 2.0**-63, 2.0**-64), TOO_SMALL),
        ("one item at 2^-126", [0.0] * (n - 1) + [2.0**-63], None),
        ("ordinary", ordinary, None),
        ("ordinary with tiny items", with_tiny, None),
        ("ordinary items with one tiny", [f32(1.0)] + [f32(1e-25)] * (n - 1), None),
    ]
    for name, v, text in rows:
        assert refusal(v) == text, name
    db = _zelkor.zelkor(path)
    assert store_and_search(db, [v for _, v, _ in rows]) == sum(1 for _, _, text in rows if text is None)
    del db
    gc.collect()


def next_f32(x, up):
    # The float one step from x towards +inf (up) or -inf.
    bits = struct.unpack("<i", struct.pack("<f", x))[0]
    if x == 0.0:
        return struct.unpack("<f", struct.pack("<i", 1 if up else -(2**31) + 1))[0]
    bits += 1 if (x > 0) == up else -1
    return struct.unpack("<f", struct.pack("<i", bits))[0]


# One cosine in every mode: for the same stored vector and query,
# vector_only without a text, vector_only with a text and the vector half of
# rrf give the same score to the bit, so near ties (embeddings one step
# apart) rank alike. rrf's answer is the fusion of the subject's own two
# rankings (vector_only and text_only, each with the text).
def test_every_mode_scores_by_one_cosine(path):
    rng = random.Random(76)
    db = _zelkor.zelkor(path)
    dim = 12
    vectors = {}
    bases = [[f32(rng.gauss(0, 1)) for _ in range(dim)] for _ in range(20)]
    words = ["alder", "beech", "holly"]
    for b in bases:
        # The base and copies one step off in one item each: near ties.
        family = [b]
        for _ in range(6):
            v = list(b)
            i = rng.randrange(dim)
            v[i] = next_f32(v[i], rng.random() < 0.5)
            family.append(v)
        for v in family:
            props = {"body": rng.choice(words)} if rng.random() < 0.5 else {}
            vectors[db.remember("alice", "doc", props, semantic={"embedding": v})["koid"]] = v
    for _ in range(30):
        db.remember("alice", "doc", {"body": rng.choice(words)})
    n = len(vectors) + 30

    def scores(**kw):
        return [(h["ko"]["koid"], h["score"]) for h in db.find_similar("alice", k=n, **kw)]

    def bits(x):
        return struct.pack("<d", x)

    queries = [[f32(rng.gauss(0, 1)) for _ in range(dim)] for _ in range(40)]
    queries += [list(b) for b in bases[:10]]
    queries += [[f32(x * 1e-3 + rng.gauss(0, 1e-9)) for x in b] for b in bases[10:]]
    for q in queries:
        text = rng.choice(words + ["alder holly", "yew"])
        alone = scores(vector=q, fusion="vector_only")
        with_text = scores(vector=q, text=text, fusion="vector_only")
        # Every stored vector, scored by the cosine the model computes.
        assert {k: bits(s) for k, s in alone} == {k: bits(cosine(q, v)) for k, v in vectors.items()}
        # With a text every object is listed, those without an embedding at 0.
        assert len(with_text) == n
        for k, s in with_text:
            assert bits(s) == bits(dict(alone).get(k, 0.0)), k
        assert [k for k, s in with_text if s > 0] == [k for k, s in alone if s > 0]
        # rrf from the two rankings, the vector half first.
        text_ranked = scores(text=text, vector=q, fusion="text_only")
        ranks = {}
        for half, ranked in enumerate((with_text, text_ranked)):
            for pos, (k, s) in enumerate(ranked):
                if s > 0:
                    ranks.setdefault(k, [None, None])[half] = pos
        want = sorted(((rrf_score(ranks.get(k, [None, None])), k) for k, _ in with_text), key=lambda p: (-p[0], p[1]))
        got = scores(vector=q, text=text, fusion="rrf")
        assert [(k, bits(s)) for k, s in got] == [(k, bits(s)) for s, k in want]
    del db
    gc.collect()



# One embedding of huge norm and one of tiny norm among clustered ones, and
# every 50th a zero vector: the codes bound neither of the first two, yet
# vector_only stays exact, ids, order and score bits: the best 1000, and
# the positive scores plus 12, so that the zero vectors' ties at 0 (in KOID
# order) come before the negative scores.
def test_vector_only_stays_exact_beside_embeddings_of_huge_and_tiny_norm(path):
    rng = random.Random(7)
    dim = 16
    centres = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(20)]
    vectors = [[f32(x + 0.02 * rng.gauss(0, 1)) for x in rng.choice(centres)] for _ in range(1200)]
    for i in range(0, len(vectors), 50):
        vectors[i] = [0.0] * dim
    vectors[1] = [f32(x * 1e16) for x in vectors[1]]
    vectors[2] = [f32(x * 1e-16) for x in vectors[2]]
    db = _zelkor.zelkor(path)
    koids = [db.remember("alice", "d", {"i": i}, semantic={"embedding": v})["koid"] for i, v in enumerate(vectors)]
    for _ in range(3):
        q = [f32(rng.gauss(0, 1)) for _ in range(dim)]
        want = sorted(((cosine(q, v), k) for k, v in zip(koids, vectors)), key=lambda p: (-p[0], p[1]))
        positive = sum(1 for s, _ in want if s > 0)
        for k in (1000, positive + 12):
            got = db.find_similar("alice", vector=q, k=k, fusion="vector_only")
            assert [(h["ko"]["koid"], h["score"]) for h in got] == [(c, s) for s, c in want[:k]], k
    del db
    gc.collect()
