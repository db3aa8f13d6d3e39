"""The shipped demonstration models (models/<pair>/) still translate as they
did when they were trained: fixed captions give the stored outputs, and BLEU
on the first 100 test captions stays above a floor. A change in the engine's
arithmetic, the vocabulary or the container reader that alters real
translations shows up here even when the random-model tests still agree
with the reference."""

import gzip
import hashlib
import json
import math
import re
import sys
from collections import Counter

import pytest
import zstandard

import vantrel
from conftest import REPO

MODELS = REPO / "models"
sys.path.insert(0, str(REPO / "tools" / "demo"))
import corpus  # noqa: E402

# (route, source caption, expected engine output); "de-en+en-fr" feeds the
# first model's output to the second, as a pivot through English does.
CAPTIONS = [
    ("en-de", "Two dogs play in the snow.", "Zwei Hunde spielen im Schnee."),
    ("en-de", "A man in a blue shirt is riding a bicycle down the street.",
     "Ein Mann in einem blauen Hemd fährt auf einem Fahrrad die Straße entlang."),
    ("de-en", "Ein Mann fährt mit dem Fahrrad eine Straße entlang.",
     "A man is riding a bike down a street."),
    ("de-en", "Zwei Kinder spielen am Strand im Sand.",
     "Two children are playing in the sand on the beach."),
    ("en-fr", "Three men are playing soccer on a field.",
     "Trois hommes jouent au football sur un terrain."),
    ("fr-en", "Une femme avec un chapeau rouge marche avec son chien.",
     "A woman in a red hat is walking with her dog."),
    ("de-en+en-fr", "Eine Frau mit einem roten Hut geht mit ihrem Hund spazieren.",
     "Une femme avec un chapeau rouge marche avec son chien."),
    ("fr-en+en-de", "Deux chiens jouent dans la neige.", "Zwei Hunde spielen im Schnee."),
    # Everyday language (the directions trained on Tatoeba too), and a name
    # whose letters the vocabulary lacks, copied through as byte pieces.
    ("de-en", "Das Treffen ist morgen um 10 Uhr.", "The meeting is at 10 o'clock tomorrow."),
    ("de-en", "Wo ist der Bahnhof?", "Where is the train station?"),
    ("de-en", "Kannst du mir helfen?", "Can you help me?"),
    ("de-en", "Ich habe gestern Đorđe gesehen.", "I saw Đorđe yesterday."),
    ("en-de", "The meeting is at 10 am tomorrow.", "Das Treffen ist morgen um 10."),
    ("en-de", "I love this city.", "Ich liebe diese Stadt."),
    ("en-de", "Please send me the report by Friday.", "Bitte schicke mir den Bericht am Freitag."),
    ("en-de", "I saw Đorđe yesterday.", "Ich sah Đorđe gestern."),
    ("en-fr", "The meeting is at 10 am tomorrow.", "La réunion est à dix heures demain."),
    ("en-fr", "I love this city.", "J'adore cette ville."),
    ("en-fr", "Can you help me?", "Peux-tu m'aider ?"),
    ("en-fr", "I saw Đorđe yesterday.", "J'ai vu Đorđe hier."),
    ("fr-en", "La réunion est demain à 10 heures.", "The meeting is tomorrow at ten."),
    ("fr-en", "Où est la gare ?", "Where's the station?"),
    ("fr-en", "Peux-tu m'aider ?", "Can you help me?"),
    ("fr-en", "J'ai vu Łódź hier.", "I saw Łódź yesterday."),
]

# BLEU of the engine on the first 100 test_2016_flickr captions, some room
# below the values measured when the models were shipped (without / with the
# shortlist: en-de 29.9 / 30.2, de-en 33.5 / 33.8, en-fr 53.9 / 54.0,
# fr-en 48.8 / 48.9).
FLOORS = {"en-de": 29.0, "de-en": 31.0, "en-fr": 51.5, "fr-en": 46.5}


def unpack(path):
    return zstandard.ZstdDecompressor().decompress(path.read_bytes(), max_output_size=1 << 28)


@pytest.fixture(scope="module")
def translators():
    """get(pair, lex): a Translator on the shipped files, with the pair's
    shortlist when lex is true."""
    cache = {}

    def get(pair, lex=False):
        if (pair, lex) not in cache:
            code = pair.replace("-", "")
            d = MODELS / pair
            vocab = unpack(d / f"vocab.{code}.spm.zst")
            shortlist = [unpack(d / f"lex.{code}.bin.zst")] if lex else []
            cache[pair, lex] = vantrel.Translator(unpack(d / f"model.{code}.bin.zst"), vocab, vocab,
                                                  *shortlist)
        return cache[pair, lex]
    return get


def tokenize_13a(line):
    """The usual BLEU tokenisation (the "13a" rules)."""
    line = f" {line} "
    line = re.sub(r"([\{-\~\[-\` -\&\(-\+\:-\@\/])", r" \1 ", line)
    line = re.sub(r"([^0-9])([\.,])", r"\1 \2 ", line)
    line = re.sub(r"([\.,])([^0-9])", r" \1 \2", line)
    line = re.sub(r"([0-9])(-)", r"\1 \2 ", line)
    return line.split()


def corpus_bleu(hyps, refs):
    """Corpus BLEU with one reference, as sacrebleu computes it by default."""
    match, total = [0] * 4, [0] * 4
    hyp_len = ref_len = 0
    for h, r in zip(hyps, refs):
        h, r = tokenize_13a(h), tokenize_13a(r)
        hyp_len += len(h)
        ref_len += len(r)
        for n in range(1, 5):
            hc = Counter(tuple(h[i:i + n]) for i in range(len(h) - n + 1))
            rc = Counter(tuple(r[i:i + n]) for i in range(len(r) - n + 1))
            match[n - 1] += sum(min(c, rc[g]) for g, c in hc.items())
            total[n - 1] += max(len(h) - n + 1, 0)
    if hyp_len == 0:
        return 0.0
    log_p, k = 0.0, 1
    for m, t in zip(match, total):
        if t == 0:
            return 0.0
        if m == 0:
            k *= 2
            log_p += math.log(1.0 / (k * t))
        else:
            log_p += math.log(m / t)
    bp = 1.0 if hyp_len > ref_len else math.exp(1 - ref_len / hyp_len)
    return 100.0 * bp * math.exp(log_p / 4)


@pytest.mark.parametrize("pair", ["en-de", "de-en", "en-fr", "fr-en"])
def test_names_the_model_lacks_letters_for_come_through_the_text_path(translators, pair):
    """The table quality.py judges the models' copying on: through
    translate_text, each name with a letter the model lacks stands in as a
    name the model knows and comes back whole (on their own, the models
    copy such names letter by letter and often lose their end)."""
    import quality
    from vantrel import markup, spans
    t = translators(pair)
    known = markup.characters(t)
    template = quality.COPY_TEMPLATES[pair[:2]]
    lacking = [item for item in quality.COPY_ITEMS
               if any(s.kind == "name" for s in spans.find(template.format(item), known))]
    assert len(lacking) >= 10, lacking
    missed = [(item, out) for item in lacking
              if not quality.copied_through(item, out := markup.translate_text(t, template.format(item)))]
    assert missed == []


@pytest.mark.parametrize("hyp, ref, expected", [
    ("a cat sat on the mat .", "a cat sat on the mat .", 100.0),
    ("a b", "c d e", 0.0),
    # Orders without a match are smoothed (1 / (2^k x count)), not zero.
    ("the the the the", "a cat sat on the mat", 9.688464563433238),
    # Brevity penalty and the 13a splitting of the final full stop.
    ("A man rides a bike.", "A man rides a red bike.", 100 * math.exp(1 - 7 / 6)
     * (6 / 6 * 4 / 5 * 2 / 4 * 1 / 3) ** 0.25),
])
def test_bleu_matches_the_usual_definition(hyp, ref, expected):
    assert corpus_bleu([hyp], [ref]) == pytest.approx(expected)


@pytest.mark.parametrize("lex", [False, True], ids=["full", "shortlist"])
@pytest.mark.parametrize("route, source, expected", CAPTIONS)
def test_fixed_captions_translate_as_shipped(translators, route, source, expected, lex):
    text = source
    for pair in route.split("+"):
        text = translators(pair, lex).translate(text)
    assert text == expected


@pytest.mark.parametrize("lex", [False, True], ids=["full", "shortlist"])
@pytest.mark.parametrize("pair", sorted(FLOORS))
def test_bleu_on_test_captions_stays_above_floor(translators, multi30k, pair, lex):
    src, trg = pair.split("-")

    def lines(lang):
        with gzip.open(multi30k / f"test_2016_flickr.{lang}.gz", "rt", encoding="utf-8") as f:
            return [next(f).rstrip("\n") for _ in range(100)]
    t = translators(pair, lex)
    hyps = [t.translate(s) for s in lines(src)]
    assert corpus_bleu(hyps, lines(trg)) >= FLOORS[pair]


@pytest.fixture(scope="module")
def tatoeba():
    """Per language: the archive's pairs and each split's pairs."""
    return {lang: (corpus.tatoeba_pairs(lang), {s: set(corpus.tatoeba(lang, s)) for s in ("train", "val", "test")})
            for lang in ("de", "fr")}


# Tatoeba's split goes by the SHA-1 of the English side exactly as it
# stands (test: "00", validation: "01"): a trailing space or another case
# is another sentence, and may land elsewhere.
@pytest.mark.parametrize("english, split", [
    ("I hate dogs.", "test"), ("See you later.", "test"), ("Tom saw us.", "test"),
    ("He's lying.", "val"), ("I knew Tom.", "val"),
    ("Hello!", "train"), ("I hate dogs. ", "train"), ("i hate dogs.", "train"),
])
def test_tatoeba_split_follows_the_english_side(tatoeba, english, split):
    assert corpus.tatoeba_split(english) == split
    for pairs, splits in tatoeba.values():
        # Every translation of a sentence goes with it, into one split.
        theirs = {p for p in pairs if p[0] == english}
        for s, members in splits.items():
            assert not theirs or (theirs <= members) == (s == split)


def test_test_split_shares_no_english_sentence_with_training(tatoeba):
    everyday = set((REPO / "data/everyday/everyday.en").read_text(encoding="utf-8").splitlines())
    for lang, (_, splits) in tatoeba.items():
        test = {en for en, _ in splits["test"]}
        assert 400 < len(test) < 800
        training = {en for en, _ in corpus.pairs("en", lang, "train", interface_repeat=1)}
        assert {en for en, _ in corpus.interface(lang)} <= training
        assert not (test | everyday) & training


def test_interface_strings_that_are_evaluation_sentences_are_refused(tmp_path, monkeypatch):
    for lang in ("en", "de"):
        lines = (REPO / f"data/interface/interface.{lang}").read_text(encoding="utf-8").splitlines()
        everyday = (REPO / f"data/everyday/everyday.{lang}").read_text(encoding="utf-8").splitlines()
        (tmp_path / f"interface.{lang}").write_text("\n".join(lines + everyday[:1]) + "\n", encoding="utf-8")
    monkeypatch.setattr(corpus, "INTERFACE", str(tmp_path))
    with pytest.raises(ValueError, match="evaluation sentences"):
        corpus.interface("de")


def test_records_hold_the_digests_of_the_shipped_files():
    """What a seeding checks: each record's SHA-256 is that of its file
    decompressed, under the name and languages of its folder."""
    records = json.loads((MODELS / "records.json").read_text())["data"]
    assert len({r["version"] for r in records}) == 1
    for r in records:
        path = MODELS / r["attachment"]["location"]
        assert path.parent.name == f"{r['sourceLanguage']}-{r['targetLanguage']}"
        assert path.name == r["name"] + ".zst"
        assert hashlib.sha256(unpack(path)).hexdigest() == r["decompressedHash"], path
