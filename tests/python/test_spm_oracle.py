"""The SentencePiece vocabulary against Google's library: vocabularies trained
by its trainer on Multi30k must give the same ids and the same text for real
sentences and for awkward strings. Where our vocabulary behaves differently on
purpose, a test below shows the difference and says why."""

import gzip
import subprocess

import pytest

from fixtures.tools import tool

import sentencepiece as spm  # noqa: E402



DRIVER = tool("spm_driver")


def read_lines(path, limit=None):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        lines = []
        for line in f:
            lines.append(line.rstrip("\n"))
            if limit and len(lines) == limit:
                break
        return lines


# Strings that stress normalisation and segmentation: whitespace runs of
# every kind, compatibility and full-width forms, combining marks, emoji,
# scripts the training text never shows, very long words, control bytes.
AWKWARD = [
    "", " ", "     ", "\t", "\n", "\r\n", "a  b", "  a  ", "a\tb\nc", "a \t \n b",
    "\u00a0a\u00a0b\u00a0", "a\u3000b", "\u2003em\u2002space", "\u200b", "a\u200db",
    "ｆｕｌｌ　ｗｉｄｔｈ　ＡＢＣ　１２３", "ﬁne ﬂow ﬀ", "①②③ ⑴ ㈱ ㎏", "™ ℌ ℃ ½ ²", "ǅ Ǆ ǆ",
    "e\u0301te\u0301", "Ĉu vi? Ŝi ŝatas ĉokoladon.", "o\u0308\u0304", "\u0301start",
    "😀 🎉👍🏽 👨‍👩‍👧", "中文字符和日本語のテキスト", "한국어 텍스트", "Ελληνικά κείμενα", "עברית",
    "x" * 300, "Donaudampfschifffahrtsgesellschaftskapitänskajütenschlüssel",
    "Rindfleischetikettierungsüberwachungsaufgabenübertragungsgesetz " * 3,
    "ÅÅÅ øø ßẞ İı ŉ", "\x00", "a\x00b", "\x7f\x01\x1f", "▁", "▁▁a▁", "a▁b", " ⁇ ",
    "<unk> </s> <s>", "<sep>a@@b<2de>", "\U0010FFFF\U000E0001", "\ufeffBOM", "\ufffd",
    "A man in a red shirt .", "Zwei Männer stehen am Herd und bereiten Essen zu.",
    "Šťastný řidič čeká u hřiště.", "Un garçon à l'école, déjà là.",
]

USER_SYMBOLS = ["<sep>", "@@", "<2de>", "ﬁ"]

VOCABS = {
    "unigram": dict(),
    "byte_fallback": dict(byte_fallback=True),
    "user_symbols": dict(user_defined_symbols=USER_SYMBOLS),
    # no normalisation rules, spaces kept as they are
    "identity": dict(normalization_rule_name="identity", remove_extra_whitespaces=False),
}


class Driver:
    """Our vocabulary, through the test driver executable."""

    def __init__(self, model_path):
        self.model_path = str(model_path)

    def _run(self, commands):
        out = subprocess.run([str(DRIVER), self.model_path], input="".join(c + "\n" for c in commands),
                             capture_output=True, text=True, check=True).stdout
        lines = out.split("\n")
        assert len(lines) == len(commands) + 1
        return lines[:-1]

    def encode(self, texts):
        return [[int(i) for i in line.split()]
                for line in self._run(["E " + t.encode("utf-8").hex() for t in texts])]

    def decode(self, id_lists):
        return [bytes.fromhex(line).decode("utf-8")
                for line in self._run(["D " + " ".join(map(str, ids)) for ids in id_lists])]

    def info(self):
        size, eos, unk = map(int, self._run(["I"])[0].split())
        return size, eos, unk


class Vocab:
    def __init__(self, model_path):
        self.peer = spm.SentencePieceProcessor(model_file=str(model_path))
        self.ours = Driver(model_path)


@pytest.fixture(scope="session")
def corpus(multi30k):
    texts = []
    for name in ("val.en.gz", "val.de.gz", "test_2016_flickr.en.gz", "test_2016_flickr.de.gz",
                 "val.fr.gz", "val.cs.gz"):
        texts += read_lines(multi30k / name)
    return texts + AWKWARD


@pytest.fixture(scope="session")
def vocabs(tmp_path_factory, multi30k):
    root = tmp_path_factory.mktemp("spm")
    training = read_lines(multi30k / "train.en.gz", 3000) + read_lines(multi30k / "train.de.gz", 3000)
    out = {}
    for name, options in VOCABS.items():
        spm.SentencePieceTrainer.train(
            sentence_iterator=iter(training), model_prefix=str(root / name), vocab_size=2000,
            minloglevel=2, num_threads=1, **options)
        out[name] = Vocab(root / (name + ".model"))
    return out


@pytest.fixture(scope="session")
def encoded(vocabs, corpus):
    """Per vocabulary: (peer ids, our ids) for every text of the corpus."""
    return {name: ([v.peer.encode(t) for t in corpus], v.ours.encode(corpus))
            for name, v in vocabs.items()}


def fold_unknown_runs(ids, unk):
    out = []
    for i in ids:
        if not (i == unk and out and out[-1] == unk):
            out.append(i)
    return out


# What Unicode calls white space; a decoded text never starts with it.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"


def differs_by_user_symbol_normalisation(name, text):
    return name == "user_symbols" and "ﬁ" in text


@pytest.mark.parametrize("name", list(VOCABS))
def test_special_ids_come_from_piece_texts(vocabs, name):
    v = vocabs[name]
    assert v.ours.info() == (v.peer.get_piece_size(), v.peer.eos_id(), v.peer.unk_id())


@pytest.mark.parametrize("name", list(VOCABS))
def test_encodes_like_peer(vocabs, corpus, encoded, name):
    peer_ids, our_ids = encoded[name]
    unk = vocabs[name].peer.unk_id()
    mismatched = []
    for text, theirs, ours in zip(corpus, peer_ids, our_ids):
        if differs_by_user_symbol_normalisation(name, text):
            continue
        # Design note: every character no piece covers gets its own unknown
        # id, so the ids stay in step with the characters; the peer folds a
        # run of them into one.
        if fold_unknown_runs(ours, unk) != theirs:
            mismatched.append((text, theirs, ours))
    assert not mismatched[:5]


def test_unknown_characters_are_not_folded_together(vocabs):
    v = vocabs["unigram"]
    text = "ЖЖЖ"  # Cyrillic: no piece covers it
    unk = v.peer.unk_id()
    [ours] = v.ours.encode([text])
    assert ours[-3:] == [unk, unk, unk]
    assert v.peer.encode(text)[-1:] == [unk] and v.peer.encode(text).count(unk) == 1


@pytest.mark.parametrize("name", list(VOCABS))
def test_decodes_like_peer(vocabs, corpus, encoded, name):
    v = vocabs[name]
    peer_ids, _ = encoded[name]
    unk = v.peer.unk_id()
    ours = v.ours.decode(peer_ids)
    mismatched = []
    for text, ids, decoded in zip(corpus, peer_ids, ours):
        # Design note: an unknown id stands for text we no longer have, so it
        # adds nothing, where the peer writes a " ⁇ " placeholder; and a
        # decoded text never starts with white space, whatever the flags,
        # where the peer drops only the one meta symbol the dummy prefix adds.
        expected = v.peer.decode([i for i in ids if i != unk]).lstrip(WHITE_SPACE)
        if decoded != expected:
            mismatched.append((text, decoded, expected))
    assert not mismatched[:5]


@pytest.mark.parametrize("text", ["ĉ ŝ ř ů", "中文 日本語", "😀🎉 👍🏽", "Ωμέγα", "naïve café"])
def test_byte_fallback_round_trips_characters_no_piece_covers(vocabs, text):
    v = vocabs["byte_fallback"]
    ids = v.peer.encode(text)
    assert any(v.peer.is_byte(i) for i in ids)
    [ours] = v.ours.encode([text])
    assert ours == ids
    assert v.ours.decode([ids]) == [v.peer.decode(ids)] == [text]


def byte_ids(v, *values):
    return [v.peer.piece_to_id("<0x%02X>" % b) for b in values]


def test_byte_runs_decode_as_utf8_between_other_pieces(vocabs):
    v = vocabs["byte_fallback"]
    a, b = v.peer.piece_to_id("▁a"), v.peer.piece_to_id("▁b")
    zhong = byte_ids(v, 0xE4, 0xB8, 0xAD)  # 中
    e_acute = byte_ids(v, 0xC3, 0xA9)  # é
    ids = [a] + zhong + [b] + e_acute + zhong
    assert v.ours.decode([ids]) == [v.peer.decode(ids)] == ["a中 bé中"]


def test_byte_run_cut_mid_character(vocabs):
    v = vocabs["byte_fallback"]
    a = v.peer.piece_to_id("▁a")
    cut = byte_ids(v, 0xE4, 0xB8)  # the first two bytes of 中
    # Design note: a broken byte run is repaired like any other invalid
    # UTF-8, one U+FFFD for each maximal ill-formed part; the peer writes
    # one for every byte.
    assert v.ours.decode([cut + [a], [a] + cut, byte_ids(v, 0xFF, 0xC3, 0xA9)]) == \
        ["\ufffd a", "a\ufffd", "\ufffdé"]
    assert v.peer.decode(cut + [a]) == "\ufffd\ufffd a"


def test_dropped_ids_do_not_break_a_byte_run(vocabs):
    v = vocabs["byte_fallback"]
    eos, unk = v.peer.eos_id(), v.peer.unk_id()
    e4, b8, ad = byte_ids(v, 0xE4, 0xB8, 0xAD)
    # Design note: ids that add no text (control, unknown, out of range) are
    # left out before bytes are joined, so a character survives them; the
    # peer splits the run there and writes replacement characters.
    ids = [e4, eos, b8, unk, ad]
    assert v.ours.decode([ids, ids[:2] + [10**6] + ids[2:]]) == ["中", "中"]
    assert v.peer.decode(ids).count("\ufffd") == 3


def test_user_symbols_are_normalised_like_other_text(vocabs):
    v = vocabs["user_symbols"]
    ligature = v.peer.piece_to_id("ﬁ")
    # Design note: the character map applies to all of the text, user-defined
    # symbols included, so "ﬁ" becomes "fi" before segmentation and the
    # symbol is never matched; the peer keeps user-defined symbols out of
    # normalisation.
    [ours] = v.ours.encode(["ﬁne"])
    assert ligature not in ours
    assert v.ours.decode([ours]) == ["fine"]
    assert ligature in v.peer.encode("ﬁne")
    # symbols the character map leaves alone behave the same
    for text in ("<sep>", "a@@b", "x <2de> y"):
        assert v.ours.encode([text]) == [v.peer.encode(text)]


def test_spaces_kept_by_the_flags_are_dropped_at_the_start_of_decoded_text(vocabs):
    v = vocabs["identity"]
    ids = v.peer.encode("  a  b ")
    assert v.peer.decode(ids) == "  a  b "
    assert v.ours.decode([ids]) == ["a  b "]


def test_hand_built_model_matches_peer(tmp_path):
    """A model written by our fixture writer, with rules that overlap (the
    longest wins), delete characters and expand them, and pieces whose
    scores tie, loads in the peer and agrees with ours."""
    from fixtures import spm as w

    rules = {"Ａ": "A", "ab": "X", "abc": "YZ", "\t": " ", "ß": "ss", "x": "", "ﬁ": "fi"}
    pieces = w.special_pieces() + [
        ("▁", -1.0), ("A", -2.0), ("X", -2.0), ("Y", -2.0), ("Z", -2.0), ("s", -1.0),
        ("f", -1.0), ("i", -1.0), ("c", -3.0), ("a", -3.0), ("b", -3.0), ("d", -3.0),
        ("▁s", -1.5), ("ss", -1.5), ("▁ss", -3.0), ("fi", -2.0), ("▁f", -1.0),
    ]
    path = tmp_path / "hand.model"
    path.write_bytes(w.model_bytes(pieces, rules=rules))
    v = Vocab(path)
    texts = ["Ａab abc\tabcd", "ß x ﬁ", "abab", "aabcc", "a\t\tb", "xxx", " x a", "ss fi ßﬁ", "q"]
    assert v.ours.encode(texts) == [v.peer.encode(t) for t in texts]


def test_user_defined_pieces_compete_by_their_stored_score(tmp_path):
    from fixtures import spm as w

    pieces = w.special_pieces() + [("▁", -1.0), ("a", -1.0), ("b", -1.0),
                                   ("ab", -5.0, w.USER_DEFINED)]
    path = tmp_path / "user.model"
    path.write_bytes(w.model_bytes(pieces))
    v = Vocab(path)
    # Design note: a user-defined piece is a candidate with the score stored
    # for it, like any other piece, so "a" "b" (-2) beats "ab" (-5); the peer
    # lets a matching user-defined piece win whatever its score. Trained
    # vocabularies store 0 for these pieces, so they win here too in practice.
    assert v.ours.encode(["ab"]) == [[3, 4, 5]]
    assert v.peer.encode("ab") == [3, 6]
