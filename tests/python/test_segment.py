"""Sentence units of the long-text path, as Python sees them."""
import gzip

import pytest

from vantrel._engine import discovery



@pytest.mark.parametrize("text, sentences", [
    ("", []),
    (" \n\t\u00a0 \u3000", []),
    ("One dog runs.  Two cats sleep.", ["One dog runs.", "Two cats sleep."]),
    ("\n    Indented start. Next one!\n", ["Indented start.", "Next one!"]),
    ("First paragraph.\n\nSecond paragraph.", ["First paragraph.", "Second paragraph."]),
    ("\u00a0No-break spaces.\u00a0 Done.\u202f", ["No-break spaces.", "Done."]),
    ("Ein Hund läuft über die Wiese. Ça va? 犬が走る。", ["Ein Hund läuft über die Wiese.", "Ça va?", "犬が走る。"]),
    ("no final stop", ["no final stop"]),
])
def test_segment_sentences(text, sentences):
    assert discovery.segment_sentences(text) == sentences


def test_multi30k_paragraph_round_trips_its_sentences(multi30k):
    with gzip.open(multi30k / "val.en.gz", "rt", encoding="utf-8") as f:
        lines = [l.strip() for _, l in zip(range(40), f)]
    lines = [l if l.endswith(".") else l + "." for l in lines if l]
    text = "\n\n".join(" ".join(lines[i:i + 4]) for i in range(0, len(lines), 4))
    got = discovery.segment_sentences(text)
    assert "".join("".join(s.split()) for s in got) == "".join(text.split())
    assert all(s == s.strip() for s in got)


def test_non_text_argument_is_a_conversion_error():
    with pytest.raises(TypeError) as e:
        discovery.segment_sentences(b"x")
    assert e.value.__notes__ == ["while processing 'text'"]
