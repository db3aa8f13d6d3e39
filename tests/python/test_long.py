"""Translator.translate_long: sentences translated one by one between the
source's own white space, over-long sentences cut into windows of 127 ids,
and pivot routes that segment the intermediate text afresh."""

import pytest

from vantrel._engine import Translator, discovery

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model
from fixtures.ports import closed_port

import sentencepiece as spm  # noqa: E402

VOCAB = 120
WINDOW = 127


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB).read_bytes()
            for lang in ("en", "de", "fr")}


def model_bytes(seed, **kw):
    return make_model(seed=seed, vocab=VOCAB, dim_emb=32, heads=4, dim_ffn=48, **kw).to_bytes()


@pytest.fixture(scope="module")
def en_de(vocabs):
    return Translator(model_bytes(1), vocabs["en"], vocabs["de"])


ASCII_SPACE = " \t\n\r\f\v"


def filled(template, sentences, translate):
    """`template` with {i} replaced by the translation of sentences[i],
    without white space at either end."""
    return template.format(*[translate(s).strip(ASCII_SPACE) for s in sentences])


# (text, its sentences, the text with sentence i written as {i})
WHITE_SPACE_CASES = [
    ("", [], ""),
    (" \n\t\u00a0\u3000\r\n  ", [], " \n\t\u00a0\u3000\r\n  "),
    ("\nA dog runs across the grass.", ["A dog runs across the grass."], "\n{0}"),
    ("    An indented sentence. And a second one.\n",
     ["An indented sentence.", "And a second one."], "    {0} {1}\n"),
    ("Two men are talking.  A woman is reading.",
     ["Two men are talking.", "A woman is reading."], "{0}  {1}"),
    ("\u00a0A child is smiling.\u00a0 The sun is out.\u00a0\u202f",
     ["A child is smiling.", "The sun is out."], "\u00a0{0}\u00a0 {1}\u00a0\u202f"),
    ("A man in a red shirt.\r\n\r\n\tA paragraph after a tab.\n\n",
     ["A man in a red shirt.", "A paragraph after a tab."], "{0}\r\n\r\n\t{1}\n\n"),
    ("\n\n  Eine Frau sitzt.   Zwei Hunde spielen!\n    Ein Kind lacht\n",
     ["Eine Frau sitzt.", "Zwei Hunde spielen!", "Ein Kind lacht"], "\n\n  {0}   {1}\n    {2}\n"),
]


@pytest.mark.parametrize("text, sentences, template", WHITE_SPACE_CASES)
def test_white_space_survives_byte_for_byte(en_de, text, sentences, template):
    assert discovery.segment_sentences(text) == sentences
    assert en_de.translate_long(text) == filled(template, sentences, en_de.translate)


def test_white_space_at_the_ends_of_a_translation_is_not_added(vocabs):
    """A model that favours the lone meta symbol writes translations that run
    to the length cap and begin or end with spaces; between sentences only
    the source's own white space remains."""
    sp = spm.SentencePieceProcessor(model_proto=vocabs["de"])
    meta = sp.piece_to_id("\u2581")
    if sp.id_to_piece(meta) != "\u2581":
        pytest.skip("the trained vocabulary has no lone meta symbol")
    spec = make_model(seed=3, vocab=VOCAB, dim_emb=32, heads=4, dim_ffn=48, eos_bias=-50.0)
    spec.items["decoder_ff_logit_out_b"][0, meta] += 3.0
    t = Translator(spec.to_bytes(), vocabs["en"], vocabs["de"])
    sentences = ["A dog runs across the grass.", "A man sleeps.", "Two women talk."]
    outs = [t.translate(s) for s in sentences]
    assert any(o != o.strip(ASCII_SPACE) for o in outs)  # the fixture shows the fault
    text = "\n" + "  ".join(sentences) + "\n"
    assert t.translate_long(text) == "\n" + "  ".join(o.strip(ASCII_SPACE) for o in outs) + "\n"


def test_texts_without_sentences_and_other_types(vocabs):
    t = Translator(make_model(seed=1, vocab=VOCAB, dim_emb=32, heads=4, dim_ffn=48).to_bytes(),
                   vocabs["en"], vocabs["de"])
    # With no sentence nothing is translated.
    assert t.translate_long(" \n\t ") == " \n\t "
    assert t.translate_long("") == ""
    with pytest.raises(TypeError):
        t.translate_long(b"A dog runs.")


def single_piece_words(sp, lines):
    """Words that the vocabulary encodes as exactly one piece of their own."""
    words = []
    for line in lines:
        for w in line.split():
            if w.isalpha() and w not in words and len(sp.encode(w)) == 1:
                words.append(w)
    return words


@pytest.mark.parametrize("ids, windows", [(WINDOW, [127]), (WINDOW + 1, [127, 1]),
                                          (300, [127, 127, 46])])
def test_long_sentences_are_cut_into_windows_of_127_ids(en_de, vocabs, multi30k, ids, windows):
    sp = spm.SentencePieceProcessor(model_proto=vocabs["en"])
    words = single_piece_words(sp, vocab_fixtures.read_lines(multi30k / "val.en.gz", 50))
    assert len(words) >= 8
    # One id per word, so every window is the text of its own words and
    # Translator.translate of that text is the window's translation.
    sentence = [words[(i * 5) % len(words)] for i in range(ids)]
    text = " ".join(sentence)
    assert len(sp.encode(text)) == ids
    assert discovery.segment_sentences(text) == [text]
    parts, start = [], 0
    for n in windows:
        parts.append(" ".join(sentence[start:start + n]))
        start += n
    expected = "".join(en_de.translate(p) for p in parts)  # no separator between windows
    assert en_de.translate_long(text) == expected
    assert en_de.translate_long("\n " + text + "  ") == "\n " + expected + "  "
    if len(windows) > 1:
        # The windows matter: one sequence of all the ids reads differently.
        assert en_de.translate(text) != expected


def test_multi30k_paragraphs_sentence_by_sentence(en_de, multi30k):
    lines = vocab_fixtures.read_lines(multi30k / "val.en.gz", 80)
    # Captions that are one sentence of their own and start a new one when
    # they follow another (a lower-case start would continue the sentence).
    lines = [l.strip() for l in lines]
    lines = [l for l in lines if l[:1].isupper() and l.endswith(".")
             and discovery.segment_sentences(l) == [l]][:25]
    assert len(lines) == 25
    # Paragraphs of five, indented, sentences apart by one or two spaces.
    seps = [" ", "  ", " ", "  "]
    template = "\n\n".join(
        "  " + "".join("{%d}" % i + (seps[i % 5] if i % 5 < 4 else "")
                       for i in range(p, min(p + 5, len(lines))))
        for p in range(0, len(lines), 5)) + "\n"
    text = template.format(*lines)
    assert discovery.segment_sentences(text) == lines
    assert en_de.translate_long(text) == filled(template, lines, en_de.translate)


def cache_pair(root, src, trg, model, src_vocab, trg_vocab):
    """A pair directory as the cache keeps it."""
    d = root / f"{src}-{trg}"
    d.mkdir(parents=True)
    pair = src + trg
    (d / f"model.{pair}.intgemm.alphas.bin").write_bytes(model)
    (d / f"srcvocab.{pair}.spm").write_bytes(src_vocab)
    (d / f"trgvocab.{pair}.spm").write_bytes(trg_vocab)


def test_pivot_route_segments_the_intermediate_text_afresh(vocabs, multi30k, tmp_path, monkeypatch):
    # The first leg favours "!", which always ends a sentence, so its
    # output reads as more sentences than its input.
    biased = make_model(seed=2, vocab=VOCAB, dim_emb=32, heads=4, dim_ffn=48)
    bang = spm.SentencePieceProcessor(model_proto=vocabs["en"]).piece_to_id("!")
    biased.items["decoder_ff_logit_out_b"][0, bang] = 2.0
    first_model, second_model = biased.to_bytes(), model_bytes(3)
    cache_pair(tmp_path, "de", "en", first_model, vocabs["de"], vocabs["en"])
    cache_pair(tmp_path, "en", "fr", second_model, vocabs["en"], vocabs["fr"])
    # The registry cannot be reached: the loader builds de -> en -> fr from the cache.
    monkeypatch.setenv("VANTREL_RECORDS_URL", f"http://127.0.0.1:{closed_port()}/records")
    pivot = Translator.load("de", "fr", cache_dir=str(tmp_path))
    direct = Translator.load("de", "en", cache_dir=str(tmp_path))
    first = Translator(first_model, vocabs["de"], vocabs["en"])
    second = Translator(second_model, vocabs["en"], vocabs["fr"])

    lines = vocab_fixtures.read_lines(multi30k / "val.de.gz", 20)
    texts = [f"\n  {a}  {b}\n" for a, b in zip(lines[0::2], lines[1::2])
             if len(discovery.segment_sentences(f"{a}  {b}")) == 2]
    more = [t for t in texts
            if len(discovery.segment_sentences(first.translate_long(t))) > 2]
    assert more, "no intermediate text with more sentences than its source"
    for text in texts[:3] + more[:2]:
        mid = first.translate_long(text)
        assert direct.translate_long(text) == mid
        assert pivot.translate_long(text) == second.translate_long(mid)
        assert pivot.translate(text) == second.translate(first.translate(text))
    # Kept to the source's sentences, the second leg would read otherwise.
    text = more[0]
    src_sentences = discovery.segment_sentences(text)
    by_source = [second.translate(first.translate(s)) for s in src_sentences]
    assert pivot.translate_long(text) != "\n  " + "  ".join(by_source) + "\n"
    assert pivot.translate_long(" \n\t") == " \n\t"
    assert pivot.translate_long("") == ""
