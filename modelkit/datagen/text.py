"""Text for the voices to read: fortune files, dictionary word lists and sentences generated
from a small built-in grammar around dictionary words.

Every text is identified by its source and a hash of its words, and belongs to the split that
`stable_split` gives that identifier. Dictionary words are partitioned the same way, so a
held-out sentence is made of held-out words around the grammar's common ones.
"""

from __future__ import annotations

import bisect
import functools
import hashlib
import re
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .splits import stable_split

FORTUNE_DIR = Path("/usr/share/games/fortunes")
WORD_LISTS = (Path("/usr/share/dict/american-english"), Path("/usr/share/dict/british-english"))
# Collections whose entries are pictures or tables rather than sentences.
_FORTUNE_SKIP = {"ascii-art", "art"}

# Speaking rate used to fit texts into the time left in a clip; generous on purpose, a
# too-long text is only cut.
CHARS_PER_SECOND = 14.0


class MissingSource(RuntimeError):
    """A text, voice or sound source the generator needs is not installed."""


@dataclass(frozen=True)
class Text:
    id: str
    text: str


def _normalise(raw: str) -> str:
    # The engines read punctuation aloud or choke on markup; keep what a reader would say.
    s = raw.encode("ascii", "ignore").decode("ascii")
    s = re.sub(r"[^A-Za-z0-9 ,.;:!?'\-\n]", " ", s)
    s = re.sub(r"\s+", " ", s)
    s = re.sub(r" ([,.;:!?])", r"\1", s)
    return s.strip(" -")


def _text_id(source: str, text: str) -> str:
    words = re.sub(r"[^a-z0-9 ]", "", text.lower()).split()
    return f"{source}:{hashlib.sha1(' '.join(words).encode()).hexdigest()[:16]}"


def _fortune_files() -> list[Path]:
    if not FORTUNE_DIR.is_dir():
        return []
    return sorted(
        p
        for p in FORTUNE_DIR.iterdir()
        if p.is_file() and not p.suffix and p.name not in _FORTUNE_SKIP
    )


@functools.lru_cache(maxsize=None)
def fortune_pool(split: str) -> tuple[list[Text], list[int]]:
    """fortune_pool(split) -> (texts sorted by length, their lengths)
    --

    Short fortune entries of the split, one per distinct wording.
    """
    seen: set[str] = set()
    pool: list[Text] = []
    for path in _fortune_files():
        body = path.read_text("latin-1")
        for entry in body.split("\n%\n"):
            # Attribution lines ("-- Somebody") are not part of what is said.
            lines = [ln for ln in entry.splitlines() if not ln.strip().startswith("--")]
            text = _normalise(" ".join(lines))
            if not 12 <= len(text) <= 240 or sum(c.isalpha() for c in text) < 0.6 * len(text):
                continue
            tid = _text_id("fortune", text)
            if tid in seen or stable_split(tid) != split:
                continue
            seen.add(tid)
            pool.append(Text(tid, text))
    pool.sort(key=lambda t: (len(t.text), t.id))
    return pool, [len(t.text) for t in pool]


@functools.lru_cache(maxsize=None)
def word_pool(split: str) -> list[str]:
    """word_pool(split) -> sorted words
    --

    Plain lower-case dictionary words of the split (possessives, proper names dropped).
    """
    words: set[str] = set()
    for path in WORD_LISTS:
        if path.is_file():
            for w in path.read_text("utf-8", "ignore").split():
                if w.isascii() and w.isalpha() and w.islower() and 2 < len(w) < 15:
                    words.add(w)
    return sorted(w for w in words if stable_split("word:" + w) == split)


# A small grammar: enough structure for natural prosody, while the dictionary words carry the
# variety of sounds.
_SUBJECTS = (
    "the old man",
    "my sister",
    "a tired engineer",
    "the children",
    "our neighbour",
    "the driver",
    "a young woman",
    "the teacher",
    "nobody",
    "everyone here",
    "the doctor",
    "my brother",
    "the guests",
    "a farmer",
    "the new manager",
    "his mother",
    "they",
    "we",
    "she",
    "he",
    "I",
    "you",
)
_VERBS = (
    "found",
    "painted",
    "carried",
    "forgot",
    "bought",
    "described",
    "wanted",
    "mentioned",
    "brought",
    "noticed",
    "hid",
    "cleaned",
    "borrowed",
    "repaired",
    "sold",
    "ordered",
    "counted",
    "opened",
    "dropped",
    "measured",
)
_PLACES = (
    "in the kitchen",
    "near the station",
    "on the roof",
    "at the market",
    "by the river",
    "behind the school",
    "in a small box",
    "under the table",
    "at the office",
    "on the bus",
    "in the garden",
    "across the street",
)
_TIMES = (
    "yesterday",
    "this morning",
    "last week",
    "on Monday",
    "every evening",
    "twice",
    "before lunch",
    "after the rain",
    "again",
    "at midnight",
    "in the spring",
)
_FRAMES = (
    "{s} {v} the {n} {p} {t}.",
    "{s} {v} a {n} and a {n2} {t}.",
    "Did {s2} really say {n} {t}?",
    "The word is {n}, not {n2}.",
    "Please write {n}, {n2} and {n3} on the list.",
    "{S} {v} the {n} {p}, but nobody saw the {n2}.",
    "Is the {n} {p}, or is it the {n2}?",
    "I think {s2} {v} {n} {t}.",
    "Say {n} once more, then {n2}.",
    "{S} never {v} any {n}.",
)


def _capital(s: str) -> str:
    return s[:1].upper() + s[1:]


def _generated_sentence(rng: np.random.Generator, words: list[str]) -> str:
    def pick(seq):
        return seq[int(rng.integers(len(seq)))]

    frame = pick(_FRAMES)
    s = pick(_SUBJECTS)
    text = frame.format(
        s=_capital(s),
        S=_capital(s),
        s2=pick(_SUBJECTS),
        v=pick(_VERBS),
        p=pick(_PLACES),
        t=pick(_TIMES),
        n=pick(words),
        n2=pick(words),
        n3=pick(words),
    )
    return _capital(text)


def _word_sequence(rng: np.random.Generator, words: list[str], max_words: int) -> str:
    n = int(rng.integers(3, max(4, max_words + 1)))
    picks = [words[int(i)] for i in rng.integers(len(words), size=n)]
    # Commas give the engines phrase breaks, as in someone reading out a list.
    out = []
    for i, w in enumerate(picks):
        out.append(w + ("," if i % 4 == 3 and i != n - 1 else ""))
    return _capital(" ".join(out)) + "."


def require_sources(split: str) -> None:
    """require_sources(split) -> None
    --

    Raises MissingSource when the split's text pools are empty (packages not installed).
    """
    if not word_pool(split):
        raise MissingSource(
            "no dictionary word list found (/usr/share/dict/american-english or "
            "british-english); run `make data-deps`"
        )
    if not fortune_pool(split)[0]:
        raise MissingSource(f"no fortune files under {FORTUNE_DIR}; run `make data-deps`")


# How often each kind of text is drawn: quotations read with natural phrasing, grammatical
# sentences, and lists of rare words for phonetic coverage.
_KINDS = (("fortune", 0.45), ("sentence", 0.35), ("words", 0.20))


def draw_text(rng: np.random.Generator, split: str, max_seconds: float) -> Text:
    """draw_text(rng, split, max_seconds) -> Text
    --

    One text of the split, short enough to be read in about max_seconds where the pool allows.
    """
    max_chars = max(12, int(max_seconds * CHARS_PER_SECOND))
    kinds, weights = zip(*_KINDS)
    words = word_pool(split)
    kind = kinds[int(rng.choice(len(kinds), p=np.asarray(weights)))]
    if kind == "fortune":
        pool, lengths = fortune_pool(split)
        hi = bisect.bisect_right(lengths, max_chars)
        if hi > 0:
            return pool[int(rng.integers(hi))]
        kind = "sentence"
    # A generated text is made of the split's own words, yet its identifier decides like any
    # other's: a text of the other split is drawn again, keeping the kind so the mix of kinds
    # is the same in both splits.
    for _ in range(200):
        if kind == "sentence":
            text = _generated_sentence(rng, words)
        else:
            text = _word_sequence(rng, words, max(3, min(12, max_chars // 9)))
        tid = _text_id(kind, text)
        if stable_split(tid) == split:
            return Text(tid, text)
    raise RuntimeError("could not draw a text of the requested split")  # pragma: no cover
