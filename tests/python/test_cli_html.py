"""`vantrel translate` on HTML: chosen by --format or by the file's
extension, the document back with only its text translated (as the HTML
adapter gives it in-process with the same model), and a file that is not
UTF-8 carried through."""
import subprocess
import sys

import pytest

from vantrel import formats

from fixtures import model_dirs

from test_cli import translator_from, vantrel

DOC = '<!doctype html>\n<p class=a>Two dogs play in the <b>snow</b>.</p>\n<!-- x -->\n<p title="A man">A man walks.</p>\n'


@pytest.fixture(scope="module")
def en_de(tmp_path_factory, multi30k):
    return model_dirs.write(tmp_path_factory.mktemp("models"), multi30k)["en-de"]


@pytest.mark.parametrize("name, args, as_html", [
    ("page.html", [], True),
    ("page.HTM", [], True),
    ("page.xhtml", [], True),
    ("page.txt", [], False),
    ("page.txt", ["--format", "html"], True),
    # The option decides over the extension both ways.
    ("page.html", ["--format", "text"], False),
    ("page.xhtml", ["--format", "txt"], False),
])
def test_format_by_option_or_extension(en_de, tmp_path, name, args, as_html):
    translator = translator_from(en_de)
    f = tmp_path / name
    f.write_text(DOC)
    _, out, _ = vantrel("translate", "--model-dir", en_de, "-j", "1", *args, f, check=0)
    if as_html:
        assert out == formats.translate_bytes(translator, DOC.encode(), "html", "en", "de").decode()
    else:   # as a .txt file goes
        plain = tmp_path / "plain.txt"
        plain.write_text(DOC)
        assert out == vantrel("translate", "--model-dir", en_de, "-j", "1", plain, check=0)[1]


def test_html_from_standard_input(en_de):
    translator = translator_from(en_de)
    _, out, _ = vantrel("translate", "--model-dir", en_de, "--format", "html", stdin=DOC.encode(), check=0)
    assert out == formats.translate_bytes(translator, DOC.encode(), "html", "en", "de").decode()
    assert out.count("<") == DOC.count("<")


def test_bytes_that_are_not_utf8_come_through(en_de, tmp_path):
    f = tmp_path / "bad.html"
    f.write_bytes(b'<p class="\xff\xfe">A man walks.</p><!-- \xc0 -->')
    p = subprocess.run([sys.executable, "-m", "vantrel", "translate", "--model-dir", str(en_de), str(f)],
                       capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    text = translator_from(en_de).translate_long("A man walks.")
    assert p.stdout == b'<p class="\xff\xfe">' + text.encode() + b"</p><!-- \xc0 -->"
