"""HTML through vantrel.formats.html with the upper-casing stand-in
translator: exactly the bytes of visible text change (upper-cased), every
other byte of the document comes back as it was, and hostile documents end
quickly with their markup in place."""
import pytest

from fixtures.fake_translator import UpperTranslator

from vantrel.formats import html
from vantrel.markup import INLINE, KEEP, Block, Range, translate_blocks

OBJ = html.OBJECT


def translated(document: str) -> str:
    return html.translate_html(UpperTranslator(), document)


@pytest.mark.parametrize("document, expected", [
    pytest.param('<p>A <b>bold <i>and italic</i></b> word.</p>',
                 '<p>A <b>BOLD <i>AND ITALIC</i></b> WORD.</p>', id="nested inline"),
    pytest.param('<p><a href="/home">Home</a> is here. Then more.</p>',
                 '<p><a href="/home">HOME</a> IS HERE. THEN MORE.</p>', id="tag at a sentence edge"),
    pytest.param('<p>One <b>two. Three</b> four.</p>',
                 '<p>ONE <b>TWO. THREE</b> FOUR.</p>', id="b across a sentence boundary"),
    pytest.param('<?xml version="1.0"?>\n<html><head><title/><script src="a.js"/></head><body><p>Text.</p></body></html>',
                 '<?xml version="1.0"?>\n<html><head><title/><script src="a.js"/></head><body><p>TEXT.</p></body></html>',
                 id="XHTML: empty elements written <x/> hold nothing"),
    pytest.param('<p><img src="a.png"><br> <a href="x"></a></p>',
                 '<p><img src="a.png"><br> <a href="x"></a></p>', id="a sentence of only tags"),
    pytest.param('<td>&nbsp;</td><td> — 42 🐶 </td><img alt="★★">',
                 '<td>&nbsp;</td><td> — 42 🐶 </td><img alt="★★">', id="blocks without words"),
    pytest.param('<p>Visit <b>the <span translate="no">Acme Store</span> today</b>.</p>',
                 '<p>VISIT <b>THE <span translate="no">Acme Store</span> TODAY</b>.</p>',
                 id="translate=no inside inline markup"),
    pytest.param('<p>Run <code>ls &amp;&amp; cd</code> or <kbd>Ctrl</kbd>, <i class="x notranslate">Name</i>.</p>',
                 '<p>RUN <code>ls &amp;&amp; cd</code> OR <kbd>Ctrl</kbd>, <i class="x notranslate">Name</i>.</p>',
                 id="kept elements in a sentence"),
    pytest.param('<img src=a.png alt="A dog" title=\'Fish &amp; chips\' data-note="a note" ALT=x>',
                 '<img src=a.png alt="A DOG" title=\'FISH &amp; CHIPS\' data-note="a note" ALT=x>',
                 id="attributes translated and kept"),
    pytest.param('<ul><li class="notranslate">Keep <b>me</b><li>Translate me</ul>',
                 '<ul><li class="notranslate">Keep <b>me</b><li>TRANSLATE ME</ul>', id="kept item without its end tag"),
    pytest.param('<div><span translate="no">kept</div><p translate=no>Name<div>text</div>',
                 '<div><span translate="no">kept</div><p translate=no>Name<div>TEXT</div>',
                 id="kept elements closed by what encloses or follows them"),
    pytest.param('<input placeholder=Name aria-label="Your name" value="v">',
                 '<input placeholder=NAME aria-label="YOUR NAME" value="v">', id="form attributes"),
    pytest.param('<p>Fish &amp; chips&nbsp;caf&eacute; &lt;3 &unknown; &#0;</p>',
                 '<p>FISH &amp; CHIPS\xa0CAFÉ &lt;3 &amp;UNKNOWN; \ufffd</p>', id="entities decoded and escaped"),
    pytest.param('<p>Line one,\n   still   one <b>line</b>.</p>',
                 '<p>LINE ONE, STILL ONE <b>LINE</b>.</p>', id="white space in a block read as a browser shows it"),
    pytest.param('<p>One<br>two <img src="i.png" alt="dog"> three<!-- note --> four</p>',
                 '<p>ONE<br>TWO <img src="i.png" alt="DOG"> THREE<!-- note --> FOUR</p>',
                 id="objects in a sentence"),
    pytest.param('<p><b>one</b></p>\n<ul>\n  <li>two</li>\n  <li> <i>three</i> </li>\n</ul>',
                 '<p><b>ONE</b></p>\n<ul>\n  <li>TWO</li>\n  <li> <i>THREE</i> </li>\n</ul>', id="blocks"),
])
def test_only_text_changes(document, expected):
    assert translated(document) == expected


DOCUMENT = (
    '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN">\r\n'
    '<html lang=en><head>\r\n'
    '<meta charset="utf-8"><title>Fish &amp; chips</title>\r\n'
    '<style>p > b { color: red }</style>\r\n'
    '<script>if (a < b && c) document.write("</b>")</script>\r\n'
    '</head>\r\n<body class=\'main\'   id=top>\r\n'
    '<!-- a comment with <p>text</p> in it -->\r\n'
    '<h1   data-x = "1">Hello</h1>\r\n\r\n'
    '\t<p>Go to <a href="?a=1&amp;b=2" TITLE=Next>the next page</a>.</p>\r\n'
    '<pre>  keep   this\r\n  as is </pre>\r\n'
    '<textarea name=t>Typed text</textarea>\r\n'
    '<svg><text>Drawn</text><![CDATA[ x </svg> ]]></svg>\r\n'
    '<table><tr><td>Cell</td><td>&nbsp;</td></tr></table>\r\n'
    '</body></html>\r\n'
)


def test_the_bytes_outside_text_are_untouched():
    assert translated(DOCUMENT) == DOCUMENT \
        .replace("Fish &amp; chips", "FISH &amp; CHIPS").replace(">Hello<", ">HELLO<") \
        .replace("Go to ", "GO TO ").replace("TITLE=Next", "TITLE=NEXT") \
        .replace("the next page", "THE NEXT PAGE").replace(">Cell<", ">CELL<")


def test_what_the_translator_is_given():
    doc = html.read('<p>Click <b>here</b> to see <a href="u"><i>new</i> photos</a><br>of the '
                    '<span translate="no">dog</span>.</p><p title="Tip">Next</p>')
    assert [(b.text, b.ranges) for b in doc.blocks] == [
        ("Click here to see new photos" + OBJ + "of the " + OBJ + ".",
         [Range(6, 10, INLINE, 0), Range(18, 28, INLINE, 1), Range(18, 21, INLINE, 2),
          Range(28, 29, KEEP, 3), Range(36, 37, KEEP, 4)]),
        ("Tip", []),
        ("Next", []),
    ]


class Fixed:
    """Answers each block from a table: text and ranges as a translation
    into a verb-final language might place them."""

    def __init__(self, table):
        self.table = table

    def translate_marked(self, blocks):
        return [self.table[text] for text, _ in blocks]


def test_markup_follows_the_ranges_the_translation_returns():
    translator = Fixed({"I saw the dog today": ("Ich habe heute den Hund gesehen",
                                                [(19, 23, INLINE, 1), (24, 31, INLINE, 0)])})
    out = html.translate_html(translator, '<p>I <b>saw</b> the <i>dog</i> today</p>')
    assert out == '<p>Ich habe heute den <i>Hund</i> <b>gesehen</b></p>'


def test_unquoted_attribute_gets_quotes_when_its_translation_needs_them():
    class Spaced:
        def translate_marked(self, blocks):
            return [(t + " & more", list(r)) for t, r in blocks]
    out = html.translate_html(Spaced(), "<img src=a.png alt=dog><a title='it&#39;s'>x</a>")
    assert out == "<img src=a.png alt=\"dog &amp; more\"><a title='it&#39;s &amp; more'>x</a> &amp; more"


DEEP = 10_000


@pytest.mark.parametrize("document", [
    pytest.param("<p><b>bold <i>unclosed", id="unclosed tags"),
    pytest.param("</i></b>text</p></div><p><b>a<i>b</b>c</i></p>", id="stray and misnested tags"),
    pytest.param("<div>" * DEEP + "deep" + "</div>" * DEEP, id="deep blocks"),
    pytest.param("<p>" + "<b>" * DEEP + "deep" + "</b>" * DEEP, id="deep inline"),
    pytest.param("<span>" * DEEP + "deep", id="deep unclosed"),
    pytest.param('<p data-x="' + "x" * 1_000_000 + '">a 1 MB attribute</p>', id="1 MB attribute"),
    pytest.param('<p title="' + "&amp;" * 48_000 + '">240 KB of entities in an attribute</p>',
                 id="attribute of entities"),
    pytest.param('<a ' + " ".join(f"a{i}=1" for i in range(30_000)) + '>many attributes</a>', id="many attributes"),
    pytest.param("<script>if (x) { document.write('</b>') }</script><p>after</p>", id="script holding </b>"),
    pytest.param("<p>before <![CDATA[ <b>x</b> ]]> after</p>", id="CDATA in HTML"),
    pytest.param("<p>&#0; &#x110000; &#xD800; &bogus; &amp</p>", id="bad character references"),
    pytest.param("<p>a < b and c <</p> <", id="lone <"),
    pytest.param("<p>one<!-->two</p>", id="<!-->"),
    pytest.param('<p>go <a href="x" title="a>b">here</a></p>', id="> in a quoted attribute"),
    pytest.param("<!" * 120_000, id="240 KB of <!"),
    pytest.param("<!--" + "- " * 120_000, id="a comment of dashes"),
    pytest.param("<" + "a" * 240_000 + " b>x", id="a long tag name"),
    pytest.param("<p>" + "&" * 50_000 + "</p>", id="many ampersands"),
])
def test_hostile_documents_keep_their_markup(document):
    out = translated(document)
    assert markup(out) == markup(document)


def markup(document):
    """The document's tags, comments and declarations, in order."""
    return [(e.kind, document[e.start:e.end] if e.kind != "start" else e.name, sorted(e.attrs))
            for e in html._events(document) if e.kind not in ("text",)]


def test_three_inputs_the_old_splitter_misread():
    assert translated("<p>a<!-->b</p>") == "<p>A<!-->B</p>"
    assert translated('<a title="x>y" href=z>t</a>') == '<a title="X>Y" href=z>T</a>'
    assert translated("<!" * 120_000) == "<!" * 120_000


def test_the_adapter_on_bytes():
    data = b'\xef\xbb\xbf<p class="a\xff">Caf\xc3\xa9 \xfe ok</p>\n'
    doc = html.read(data, source="en", target="de")
    out = doc.write(translate_blocks(UpperTranslator(), html._clean(doc.blocks)))
    assert out == '\ufeff<p class="a\udcff">CAFÉ \ufffd OK</p>\n'.encode("utf-8", "surrogateescape")
    legacy = '<meta http-equiv="Content-Type" content="text/html; charset=windows-1252"><p>Caf\xe9 \u20ac</p>'
    doc = html.read(legacy.encode("cp1252"))

    class Smiling(UpperTranslator):
        def translate_marked(self, blocks):
            return [(t + " \U0001f600", r) for t, r in super().translate_marked(blocks)]
    assert doc.write(translate_blocks(Smiling(), doc.blocks)) == \
        legacy.replace("Caf\xe9 \u20ac", "CAF\xc9 \u20ac &#128512;").encode("cp1252")
    ascii_latin1 = b"<meta charset=iso-8859-1><p>Smile</p>"
    doc = html.read(ascii_latin1)
    assert doc.write(translate_blocks(Smiling(), doc.blocks)) == b"<meta charset=iso-8859-1><p>SMILE &#128512;</p>"
    utf16 = "<p>Hi <b>there</b></p>".encode("utf-16")
    doc = html.read(utf16)
    assert doc.write(translate_blocks(UpperTranslator(), doc.blocks)) == "<p>HI <b>THERE</b></p>".encode("utf-16")


def test_a_lost_range_is_put_back_not_dropped():
    class Loses:
        def translate_marked(self, blocks):
            return [(t.upper(), []) for t, _ in blocks]
    assert html.translate_html(Loses(), "<p>a <b>b</b> <br>c</p>") == "<p>A B C<b></b><br></p>"


def test_wrong_number_of_blocks_is_refused():
    doc = html.read("<p>a</p><p>b</p>")
    with pytest.raises(ValueError):
        doc.render([Block("A")])


FRAGMENTS = [
    "<p>", "</p>", "<b>", "</b>", "<i class=x>", "</i>", "<a href='u?a=1&amp;b=2' title=\"T &amp; t\">", "</a>",
    "<br>", "<img src=a.png alt=Dog/>", "<div translate=no>", "</div>", "<li>", "<code>", "</code>",
    "<script>x<y</b>", "</script>", "<style>p>b{}", "</style>", "<textarea>a<b>c", "</textarea>",
    "<title>T&amp;</title>", "<svg><![CDATA[<p>]]>", "</svg>", "<!-- c -->", "<!-->", "<!", "<?pi?>", "</>",
    "</ x>", "<", ">", "&", "&amp;", "&nbsp;", "&#0;", "&#x110000;", "&bogus;", "&notit;", "\r\n", "\n", " ",
    "\t", "word", "Two dogs.", "café", "🐶", "\x00", "<p title='a\nb' data-x=\"'\">", "<input placeholder=\"Name\">",
    "<b", " alt=", "'", '"',
]


def test_random_documents_tile_and_keep_their_markup():
    import random
    rng = random.Random(27)
    for _ in range(400):
        doc = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(1, 40)))
        events = html._events(doc)
        assert [e.start for e in events[1:]] == [e.end for e in events[:-1]] and events[-1].end == len(doc), doc
        assert events[0].start == 0, doc
        for e in events:
            if e.kind in ("start", "end"):
                assert doc[e.start] == "<" and doc[e.end - 1] == ">", (doc, e)
            for name, (s, t) in e.spans.items():
                assert s == t == -1 or e.start < s <= t < e.end, (doc, e)   # -1: no value
        out = translated(doc)
        assert markup(out) == markup(doc), doc


class Plain:
    """A translator without translate_marked, or one whose engine lacks it."""

    def translate_batch(self, texts):
        return [t.upper() for t in texts]


class Wrapper(Plain):
    def translate_marked(self, blocks):
        return Plain().translate_marked(blocks)


@pytest.mark.parametrize("translator", [Plain(), Wrapper()], ids=["plain", "wrapper"])
def test_without_translate_marked_text_between_tags_is_translated_alone(translator):
    out = html.translate_html(translator, "<p>One <b>two</b> <br>three <code>x</code>.</p>")
    assert out == "<p>ONE <b>TWO</b> <br>THREE <code>x</code>.</p>"
