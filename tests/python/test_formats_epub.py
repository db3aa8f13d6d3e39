"""The e-book adapter: a small EPUB (3, with an EPUB 2 table of contents
beside the navigation document) built with zipfile, translated by the
upper-casing stand-in, and checked member by member."""
from __future__ import annotations

import io
import re
import zipfile

import pytest
from lxml import etree

from fixtures.fake_translator import UpperTranslator
from fixtures.zip_documents import mutations
from vantrel.formats import FormatError, epub
from vantrel.markup import translate_blocks

H = "{http://www.w3.org/1999/xhtml}"

CONTAINER = b"""<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>"""
OPF = b"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:uuid:1</dc:identifier>
<dc:title>A short book</dc:title><dc:language>en</dc:language></metadata>
<manifest>
<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
<item id="c1" href="text/chapter%201.xhtml" media-type="application/xhtml+xml"/>
<item id="css" href="style.css" media-type="text/css"/>
<item id="img" href="images/dot.png" media-type="image/png"/>
</manifest>
<spine toc="ncx"><itemref idref="c1"/></spine>
</package>"""
CHAPTER = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="en">
<head><title>Chapter one</title><link rel="stylesheet" href="../style.css"/></head>
<body>
<h1 id="c1">Chapter one</h1>
<p class="first">The cat sat on the <b>red</b> mat and
   read <a href="https://example.org/news">the <i>daily</i> news</a>.</p>
<p>Run <code>make all</code> first.<img src="../images/dot.png" alt="a dot"/></p>
<p>A page <span epub:type="pagebreak" id="page12"/>turns here.</p>
<ul><li>First item</li><li>Second item<ul><li>Nested item</li></ul></li></ul>
<table><tr><td>cell one</td><td>12</td></tr></table>
</body></html>""".encode()
NAV = b"""<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">
<head><title>Contents</title></head>
<body><nav epub:type="toc"><h2>Contents</h2><ol><li><a href="text/chapter%201.xhtml#c1">Chapter one</a></li></ol></nav></body>
</html>"""
NCX = b"""<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
<head><meta name="dtb:uid" content="urn:uuid:1"/></head><docTitle><text>A short book</text></docTitle>
<navMap><navPoint id="p1" playOrder="1"><navLabel><text>Chapter one</text></navLabel>
<content src="text/chapter%201.xhtml#c1"/></navPoint></navMap></ncx>"""
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082")


def make_epub(members=None, mimetype_first=True) -> bytes:
    parts = {
        "META-INF/container.xml": CONTAINER,
        "OEBPS/content.opf": OPF,
        "OEBPS/nav.xhtml": NAV,
        "OEBPS/toc.ncx": NCX,
        "OEBPS/text/chapter 1.xhtml": CHAPTER,
        "OEBPS/style.css": b"p { text-indent: 1em }",
        "OEBPS/images/dot.png": PNG,
    }
    parts.update(members or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        if mimetype_first:
            z.writestr("mimetype", b"application/epub+zip", compress_type=zipfile.ZIP_STORED)
        for name, data in parts.items():
            if data is not None:
                z.writestr(name, data)
        if not mimetype_first:
            z.writestr("mimetype", b"application/epub+zip")
    return out.getvalue()


def translate(data: bytes) -> bytes:
    doc = epub.read(data, "en", "de")
    return doc.write(translate_blocks(UpperTranslator(), doc.blocks))


def read_all(data: bytes) -> dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def test_epub_round_trip():
    data = make_epub()
    out = translate(data)
    before, after = read_all(data), read_all(out)
    xml_chapters(out)
    assert list(after) == list(before)
    first = zipfile.ZipFile(io.BytesIO(out)).infolist()[0]
    assert (first.filename, first.compress_type) == ("mimetype", zipfile.ZIP_STORED)
    assert {n for n in before if before[n] != after[n]} == {
        "OEBPS/nav.xhtml", "OEBPS/toc.ncx", "OEBPS/text/chapter 1.xhtml", "OEBPS/content.opf"}

    chapter = etree.fromstring(after["OEBPS/text/chapter 1.xhtml"])
    assert chapter.getroottree().docinfo.doctype == "<!DOCTYPE html>"
    texts = [" ".join(e.xpath("string(.)").split()) for e in chapter.iter(H + "h1", H + "p", H + "li", H + "td")]
    assert texts == ["CHAPTER ONE", "THE CAT SAT ON THE RED MAT AND READ THE DAILY NEWS.",
                     "RUN make all FIRST.", "A PAGE TURNS HERE.", "FIRST ITEM", "SECOND ITEMNESTED ITEM", "NESTED ITEM",
                     "CELL ONE", "12"]
    # the markup is the same, element for element, attributes included
    # (alt and title translated, the language the target's)
    def shape(root, translated=False):
        def value(k, v):
            return "de" if translated and k == "lang" else v.upper() if translated and k in ("alt", "title") else v
        return [(e.tag, {k: value(k, v) for k, v in e.attrib.items()}) for e in root.iter() if isinstance(e.tag, str)]
    assert shape(chapter) == shape(etree.fromstring(before["OEBPS/text/chapter 1.xhtml"]), translated=True)
    # the page anchor, around no text, is an object of its sentence
    assert "A page \ufffcturns here." in [b.text for b in epub.read(data, "en", "de").blocks]
    # the title, which readers show, is translated; the rest of the head is as it was
    assert chapter.find(f"{H}head/{H}title").text == "CHAPTER ONE"
    assert after["OEBPS/text/chapter 1.xhtml"].startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n')
    assert b'<link rel="stylesheet" href="../style.css"/>' in after["OEBPS/text/chapter 1.xhtml"]
    nav = etree.fromstring(after["OEBPS/nav.xhtml"])
    assert [a.text for a in nav.iter(H + "a")] == ["CHAPTER ONE"]
    ncx = etree.fromstring(after["OEBPS/toc.ncx"])
    assert [t.text for t in ncx.iter("{*}text")] == ["A short book", "CHAPTER ONE"]


def test_epub_mimetype_is_put_first_and_stored():
    out = translate(make_epub(mimetype_first=False))
    infos = zipfile.ZipFile(io.BytesIO(out)).infolist()
    assert (infos[0].filename, infos[0].compress_type) == ("mimetype", zipfile.ZIP_STORED)
    assert out[30:38] == b"mimetype" and out[38:58] == b"application/epub+zip"


ENCRYPTION = b"""<?xml version="1.0"?>
<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container"
 xmlns:enc="http://www.w3.org/2001/04/xmlenc#"><enc:EncryptedData>
<enc:CipherData><enc:CipherReference URI="OEBPS/text/chapter%201.xhtml"/></enc:CipherData>
</enc:EncryptedData></encryption>"""


@pytest.mark.parametrize("data, message", [
    (make_epub({"META-INF/encryption.xml": ENCRYPTION}), "encrypted (DRM)"),
    (make_epub({"META-INF/container.xml": None}), "lacks META-INF/container.xml"),
    (make_epub({"OEBPS/content.opf": None}), "names no package document"),
    (make_epub({"OEBPS/text/chapter 1.xhtml": CHAPTER.replace(b"<!DOCTYPE html>",
                b'<!DOCTYPE html [<!ENTITY x SYSTEM "file:///etc/passwd">]>')}), "declares XML entities"),
    (make_epub({"OEBPS/text/chapter 1.xhtml": CHAPTER.replace(b"</ul>", b"")}), "malformed XML"),
], ids=["DRM", "no container", "no package document", "external entity", "malformed chapter"])
def test_epub_bad_input(data, message):
    with pytest.raises(FormatError, match=re.escape(message)):
        epub.read(data, "en", "de")


def test_damaged_books_are_refused_or_written_whole():
    for data in mutations(make_epub(), seed=29, count=80):
        try:
            doc = epub.read(data, "en", "de")
        except FormatError:
            continue
        out = doc.write(translate_blocks(UpperTranslator(), doc.blocks))
        assert zipfile.ZipFile(io.BytesIO(out)).testzip() is None
        xml_chapters(out)


def test_epub2_chapter_with_named_entities():
    """An XHTML 1.1 chapter (its DTD not loaded) using HTML's named
    references: a reference inside a word stays part of the word."""
    chapter = b"""<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head>
<body><p>Caf&eacute; and&nbsp;<em>cake</em>.</p></body></html>"""
    data = make_epub({"OEBPS/text/chapter 1.xhtml": chapter})
    doc = epub.read(data, "en", "de")
    assert "Café and\xa0cake." in [b.text for b in doc.blocks]
    out = read_all(translate(data))["OEBPS/text/chapter 1.xhtml"]
    assert b"<p>CAF\xc3\x89 AND\xc2\xa0<em>CAKE</em>.</p>" in out


def xml_chapters(data: bytes) -> dict[str, etree._Element]:
    """Every XHTML member parsed by a strict XML parser (fails on what is
    not well-formed, `&nbsp;` included)."""
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    return {n: etree.fromstring(b, parser) for n, b in read_all(data).items() if n.endswith(".xhtml")}


def chapter_of(head: str, body: str) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n'
            f'<html xmlns="http://www.w3.org/1999/xhtml"><head>{head}</head><body>{body}</body></html>').encode()


@pytest.mark.parametrize("head, body, expected", [
    pytest.param('<title/><script src="a.js"/>', "<p>Text after them.</p>", ["TEXT AFTER THEM."],
                 id="empty title and script elements hold nothing"),
    pytest.param("<title>t</title>", "<p>One&#160;two\u00a0three&nbsp;</p>", None, id="no-break spaces"),
    pytest.param("<title>t</title>", "<p>Fish &amp; chips &lt;3 a&gt;b</p>", ["FISH & CHIPS <3 A>B"],
                 id="escaped characters"),
    pytest.param("<title>t</title>", '<p>A line<br/>and <a id="n1"/>more <b>bold</b>.</p>',
                 ["A LINEAND MORE BOLD."], id="empty elements inside a sentence"),
    pytest.param("<style><![CDATA[p > b { color: red }]]></style>", "<p>Styled text.</p>", ["STYLED TEXT."],
                 id="CDATA in a style"),
    pytest.param("<title>t</title>", '<p><img src="x.png" alt="Tom &amp; &quot;Jerry&quot;"/>Cat.</p>', ["CAT."],
                 id="escaped attribute value"),
])
def test_translated_chapters_are_well_formed_xml(head, body, expected):
    if expected is None:   # the chapter as given is not XML (&nbsp;): refused, not passed through
        with pytest.raises(FormatError, match="malformed XML"):
            epub.read(make_epub({"OEBPS/text/chapter 1.xhtml": chapter_of(head, body)}), "en", "de")
        body = body.replace("&nbsp;", "&#xa0;")
        expected = ["ONE\xa0TWO\xa0THREE\xa0"]
    out = translate(make_epub({"OEBPS/text/chapter 1.xhtml": chapter_of(head, body)}))
    chapter = xml_chapters(out)["OEBPS/text/chapter 1.xhtml"]
    assert [e.xpath("string(.)") for e in chapter.iter(H + "p")] == expected
    for img in chapter.iter(H + "img"):
        assert img.get("alt") == 'TOM & "JERRY"'
