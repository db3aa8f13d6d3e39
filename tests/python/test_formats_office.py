"""The office adapters: documents built with each format's own library,
translated by the upper-casing stand-in, reopened in that library and
checked for structure (counts, formatting, images, formulas) and text."""
from __future__ import annotations

import io
import os
import re
import shutil
import subprocess
import zipfile

import pytest

from fixtures.fake_translator import UpperTranslator
from fixtures.zip_documents import mutations, with_member
from vantrel.formats import FormatError
from vantrel.formats import epub, odf, ooxml
from vantrel.markup import translate_blocks

docx = pytest.importorskip("docx")
pptx = pytest.importorskip("pptx")
openpyxl = pytest.importorskip("openpyxl")


def png(color=(200, 30, 30)) -> bytes:
    from PIL import Image
    out = io.BytesIO()
    Image.new("RGB", (8, 8), color).save(out, "PNG")
    return out.getvalue()


def translate(module, data: bytes) -> bytes:
    doc = module.read(data, "en", "de")
    return doc.write(translate_blocks(UpperTranslator(), doc.blocks))


def members(data: bytes) -> dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def raw_members(data: bytes, names=None) -> dict[str, tuple]:
    """Each member's compressed bytes and how they were stored, as in the file."""
    out = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for i in z.infolist():
            start = i.header_offset + 30 + int.from_bytes(data[i.header_offset + 26:i.header_offset + 28], "little") \
                + int.from_bytes(data[i.header_offset + 28:i.header_offset + 30], "little")
            out[i.filename] = (i.compress_type, i.date_time, i.external_attr, data[start:start + i.compress_size])
    return out


# ---------------------------------------------------------------------------
# .docx

def add_hyperlink(paragraph, url: str, text: str):
    from docx.opc.constants import RELATIONSHIP_TYPE as RT
    from docx.oxml.ns import qn
    from docx.oxml import OxmlElement
    rid = paragraph.part.relate_to(url, RT.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), rid)
    run = OxmlElement("w:r")
    rpr = OxmlElement("w:rPr")
    style = OxmlElement("w:u")
    style.set(qn("w:val"), "single")
    rpr.append(style)
    run.append(rpr)
    t = OxmlElement("w:t")
    t.text = text
    run.append(t)
    link.append(run)
    paragraph._p.append(link)


def add_page_field(paragraph):
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn
    for kind, instr in (("begin", None), (None, " PAGE "), ("separate", None), (None, "7"), ("end", None)):
        r = paragraph.add_run()
        if kind:
            fc = OxmlElement("w:fldChar")
            fc.set(qn("w:fldCharType"), kind)
            r._r.append(fc)
        elif instr.strip() == "PAGE":
            it = OxmlElement("w:instrText")
            it.text = instr
            r._r.append(it)
        else:
            r.add_text(instr)


def make_docx() -> bytes:
    d = docx.Document()
    section = d.sections[0]
    section.header.paragraphs[0].text = "The quarterly report"
    foot = section.footer.paragraphs[0]
    foot.add_run("Page ")
    add_page_field(foot)
    d.add_heading("Annual summary", level=1)
    p = d.add_paragraph("The cat sat on the ")
    p.add_run("red").bold = True
    p.add_run(" mat and read ")
    add_hyperlink(p, "https://example.org/news", "the news")
    p.add_run(".")
    q = d.add_paragraph("An ")
    q.add_run("italic").italic = True
    q.add_run(" word\tafter a tab.")
    d.add_picture(io.BytesIO(png()))
    t = d.add_table(rows=2, cols=2)
    for i, row in enumerate(t.rows):
        for j, cell in enumerate(row.cells):
            cell.text = f"cell {i} {j}"
    d.add_paragraph("")
    d.add_paragraph("12345")
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


@pytest.fixture(scope="module")
def docx_bytes() -> bytes:
    return make_docx()


def docx_shape(data: bytes):
    d = docx.Document(io.BytesIO(data))
    paras = [[(r.text, bool(r.bold), bool(r.italic)) for r in p.runs] for p in d.paragraphs]
    tables = [[c.text for row in t.rows for c in row.cells] for t in d.tables]
    return d, paras, tables


def test_docx_round_trip(docx_bytes):
    out = translate(ooxml, docx_bytes)
    d_in, paras_in, tables_in = docx_shape(docx_bytes)
    d_out, paras_out, tables_out = docx_shape(out)
    assert len(paras_out) == len(paras_in)
    # every run keeps its formatting and its text comes back upper-cased
    assert paras_out == [[(t.upper(), b, i) for t, b, i in runs] for runs in paras_in]
    assert tables_out == [[c.upper() for c in t] for t in tables_in]
    assert d_out.sections[0].header.paragraphs[0].text == "THE QUARTERLY REPORT"
    # the footer's PAGE field and its cached result are left alone
    foot = d_out.sections[0].footer.paragraphs[0]._p
    assert [x.text for x in foot.iter("{*}t")] == ["PAGE ", "7"]
    assert [x.text for x in foot.iter("{*}instrText")] == [" PAGE "]
    # the link is one run inside its w:hyperlink, its target untouched
    body = d_out.paragraphs[1]._p
    links = body.findall("{*}hyperlink")
    assert len(links) == 1 and links[0].xpath("string(.)") == "THE NEWS"
    rid = links[0].get("{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id")
    assert d_out.part.rels[rid].target_ref == "https://example.org/news"
    # the tab is still a w:tab, not a character in the text
    assert len(d_out.paragraphs[2]._p.findall(".//{*}tab")) == 1
    before, after = members(docx_bytes), members(out)
    assert list(after) == list(before)
    # only the parts with text changed, and the styles' default language;
    # numbering, settings, the image are the same bytes
    changed = {n for n in before if before[n] != after[n]}
    assert {re.sub(r"\d*\.xml$", "", n) for n in changed} == {
        "word/document", "word/header", "word/footer", "word/styles", "word/stylesWithEffects"}
    assert any(n.startswith("word/media/") for n in before)
    raw_in, raw_out = raw_members(docx_bytes), raw_members(out)
    assert all(raw_out[n] == raw_in[n] for n in before if n not in changed)


def test_docx_bold_word_is_one_block_with_an_inline_range(docx_bytes):
    doc = ooxml.read(docx_bytes, "en", "de")
    block = next(b for b in doc.blocks if b.text.startswith("The cat"))
    assert block.text == "The cat sat on the red mat and read the news."
    spans = sorted((block.text[r.start:r.end], r.kind) for r in block.ranges)
    assert spans == [("red", "inline"), ("the news", "inline"), ("the news", "inline")]
    # nothing without letters is sent: the empty paragraph, the number, the picture
    assert not any(b.text in ("", "12345") for b in doc.blocks)


# ---------------------------------------------------------------------------
# .pptx

def make_pptx() -> bytes:
    from pptx.util import Inches
    prs = pptx.Presentation()
    s = prs.slides.add_slide(prs.slide_layouts[1])
    s.shapes.title.text = "Quarterly results"
    body = s.placeholders[1].text_frame
    body.text = "Sales grew in every region."
    para = body.add_paragraph()
    for text, bold, link in (("The ", False, None), ("best", True, None), (" month was ", False, None),
                             ("March", False, "https://example.org/march"), (".", False, None)):
        r = para.add_run()
        r.text = text
        r.font.bold = bold
        if link:
            r.hyperlink.address = link
    s.notes_slide.notes_text_frame.text = "Remember to thank the team."
    s2 = prs.slides.add_slide(prs.slide_layouts[5])
    s2.shapes.title.text = "Table and picture"
    table = s2.shapes.add_table(2, 2, Inches(1), Inches(2), Inches(4), Inches(1)).table
    for i in range(2):
        for j in range(2):
            table.cell(i, j).text = f"cell {i} {j}"
    s2.shapes.add_picture(io.BytesIO(png()), Inches(6), Inches(2))
    out = io.BytesIO()
    prs.save(out)
    return out.getvalue()


@pytest.fixture(scope="module")
def pptx_bytes() -> bytes:
    return make_pptx()


def pptx_shape(data: bytes):
    prs = pptx.Presentation(io.BytesIO(data))
    slides = []
    for s in prs.slides:
        shapes = []
        for sh in s.shapes:
            if sh.has_text_frame:
                shapes.append([[(r.text, r.font.bold, r.hyperlink.address) for r in p.runs]
                               for p in sh.text_frame.paragraphs])
            elif sh.has_table:
                shapes.append([c.text for row in sh.table.rows for c in row.cells])
            else:
                shapes.append(sh.shape_type)
        notes = s.notes_slide.notes_text_frame.text if s.has_notes_slide else None
        slides.append((shapes, notes))
    return slides


def upper(x):
    if isinstance(x, str):
        return x.upper() if not x.startswith("https:") else x
    if isinstance(x, (list, tuple)):
        return type(x)(upper(y) for y in x)
    return x


def test_pptx_round_trip(pptx_bytes):
    out = translate(ooxml, pptx_bytes)
    assert pptx_shape(out) == upper(pptx_shape(pptx_bytes))
    before, after = members(pptx_bytes), members(out)
    assert list(after) == list(before)
    changed = {n for n in before if before[n] != after[n]}
    assert changed == {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/notesSlides/notesSlide1.xml"}


def test_pptx_bold_and_linked_words_are_ranges_of_one_sentence(pptx_bytes):
    doc = ooxml.read(pptx_bytes, "en", "de")
    block = next(b for b in doc.blocks if b.text.startswith("The best"))
    assert block.text == "The best month was March."
    assert sorted(block.text[r.start:r.end] for r in block.ranges) == ["March", "best"]


# ---------------------------------------------------------------------------
# .xlsx

def shared_strings(data: bytes) -> bytes:
    """The workbook with its cells' inline strings moved into a shared
    strings part, as Excel and LibreOffice write them (openpyxl writes
    inline strings)."""
    from lxml import etree
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    parts = members(data)
    sst = etree.Element(ns + "sst", nsmap={None: ns[1:-1]})
    for name in [n for n in parts if n.startswith("xl/worksheets/")]:
        root = etree.fromstring(parts[name])
        for c in root.iter(ns + "c"):
            if c.get("t") == "inlineStr":
                si = etree.SubElement(sst, ns + "si")
                si.extend(list(c.find(ns + "is")))
                c.remove(c.find(ns + "is"))
                c.set("t", "s")
                etree.SubElement(c, ns + "v").text = str(len(sst) - 1)
        parts[name] = etree.tostring(root, xml_declaration=True, encoding="UTF-8")
    parts["xl/sharedStrings.xml"] = etree.tostring(sst, xml_declaration=True, encoding="UTF-8")
    parts["[Content_Types].xml"] = parts["[Content_Types].xml"].replace(
        b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
        b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>", b'<Relationship Id="rIdSst" Target="sharedStrings.xml" Type="http://schemas.'
        b'openxmlformats.org/officeDocument/2006/relationships/sharedStrings"/></Relationships>')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in parts.items():
            z.writestr(name, content)
    return out.getvalue()


def make_xlsx(shared: bool) -> bytes:
    from openpyxl.cell.rich_text import CellRichText, TextBlock
    from openpyxl.cell.text import InlineFont
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sales"
    ws["A1"] = "Region"
    ws["B1"] = "Total"
    ws["A2"] = "North and south"
    ws["B2"] = 1250
    ws["B3"] = 3.5
    ws["B4"] = "=SUM(B2:B3)"
    ws["C4"] = '=IF(B4>0,"yes","no")'
    ws["A5"] = CellRichText("A ", TextBlock(InlineFont(b=True), "bold"), " claim")
    wb.create_sheet("Notes")["A1"] = "Region"
    out = io.BytesIO()
    wb.save(out)
    return shared_strings(out.getvalue()) if shared else out.getvalue()


@pytest.fixture(scope="module", params=["inline strings", "shared strings"])
def xlsx_bytes(request) -> bytes:
    return make_xlsx(request.param == "shared strings")


def xlsx_cells(data: bytes):
    wb = openpyxl.load_workbook(io.BytesIO(data), rich_text=True)
    return {ws.title: {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
            for ws in wb.worksheets}


def test_xlsx_round_trip(xlsx_bytes):
    out = translate(ooxml, xlsx_bytes)
    before, after = xlsx_cells(xlsx_bytes), xlsx_cells(out)
    sales = after["Sales"]
    assert (sales["A1"], sales["B1"], sales["A2"]) == ("REGION", "TOTAL", "NORTH AND SOUTH")
    assert after["Notes"] == {"A1": "REGION"}
    # numbers and formulas untouched, sheet names too
    assert {k: sales[k] for k in ("B2", "B3", "B4", "C4")} == {k: before["Sales"][k] for k in ("B2", "B3", "B4", "C4")}
    rich = sales["A5"]
    assert [(getattr(b, "font", None) and b.font.b, str(b.text if hasattr(b, "text") else b)) for b in rich] == \
        [(None, "A "), (True, "BOLD"), (None, " CLAIM")]
    changed = {n for n, c in members(xlsx_bytes).items() if members(out)[n] != c}
    shared = "xl/sharedStrings.xml" in members(xlsx_bytes)
    assert changed == ({"xl/sharedStrings.xml"} if shared else {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"})


# ---------------------------------------------------------------------------
# OpenDocument

def odf_common():
    from odf.style import Style, TextProperties
    bold = Style(name="Bold", family="text")
    bold.addElement(TextProperties(fontweight="bold"))
    return bold


def make_odt() -> bytes:
    from odf.draw import Frame, Image
    from odf.opendocument import OpenDocumentText
    from odf.style import Footer, Header, MasterPage, PageLayout, PageLayoutProperties
    from odf.table import Table, TableCell, TableColumn, TableRow
    from odf import teletype
    from odf.text import A, H, Note, NoteBody, NoteCitation, P, PageNumber, Span
    d = OpenDocumentText()
    bold = odf_common()
    d.automaticstyles.addElement(bold)
    layout = PageLayout(name="PL")
    layout.addElement(PageLayoutProperties(pagewidth="21cm", pageheight="29.7cm"))
    d.automaticstyles.addElement(layout)
    master = MasterPage(name="Standard", pagelayoutname=layout)
    header = Header()
    header.addElement(P(text="The quarterly report"))
    master.addElement(header)
    footer = Footer()
    fp = P(text="Page ")
    fp.addElement(PageNumber(selectpage="current", text="1"))
    footer.addElement(fp)
    master.addElement(footer)
    d.masterstyles.addElement(master)
    d.text.addElement(H(outlinelevel=1, text="Annual summary"))
    p = P(text="The cat sat on the ")
    p.addElement(Span(stylename=bold, text="red"))
    p.addText(" mat and read ")
    p.addElement(A(href="https://example.org/news", type="simple", text="the news"))
    p.addText(".")
    note = Note(id="ftn1", noteclass="footnote")
    note.addElement(NoteCitation(text="1"))
    body = NoteBody()
    body.addElement(P(text="A note at the foot."))
    note.addElement(body)
    p.addElement(note)
    d.text.addElement(p)
    q = P()
    teletype.addTextToElement(q, "Two  spaces\tand a tab\nand a new line.")
    d.text.addElement(q)
    t = Table(name="T")
    t.addElement(TableColumn(numbercolumnsrepeated=2))
    for i in range(2):
        row = TableRow()
        for j in range(2):
            cell = TableCell()
            cell.addElement(P(text=f"cell {i} {j}"))
            row.addElement(cell)
        t.addElement(row)
    d.text.addElement(t)
    href = d.addPicture("Pictures/dot.png", "image/png", png())
    pic = P()
    frame = Frame(width="2cm", height="2cm", anchortype="as-char")
    frame.addElement(Image(href=href))
    pic.addElement(frame)
    d.text.addElement(pic)
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


def make_odp() -> bytes:
    from odf.draw import Frame, Page, TextBox
    from odf.opendocument import OpenDocumentPresentation
    from odf.presentation import Notes
    from odf.style import MasterPage, PageLayout, PageLayoutProperties
    from odf.text import P, Span
    d = OpenDocumentPresentation()
    bold = odf_common()
    d.automaticstyles.addElement(bold)
    layout = PageLayout(name="PL")
    layout.addElement(PageLayoutProperties(pagewidth="28cm", pageheight="21cm"))
    d.automaticstyles.addElement(layout)
    master = MasterPage(name="M", pagelayoutname=layout)
    for kind, text in (("title", "Click to edit the title"), ("footer", "Company confidential")):
        frame = Frame(width="20cm", height="2cm", x="2cm", y="18cm", placeholder="false", **{"class": kind})
        box = TextBox()
        box.addElement(P(text=text))
        frame.addElement(box)
        master.addElement(frame)
    d.masterstyles.addElement(master)
    for n in range(2):
        page = Page(masterpagename=master, name=f"slide{n}")
        frame = Frame(width="20cm", height="5cm", x="2cm", y="2cm")
        box = TextBox()
        p = P(text=f"Slide {n}: the ")
        p.addElement(Span(stylename=bold, text="best"))
        p.addText(" month was March.")
        box.addElement(p)
        frame.addElement(box)
        page.addElement(frame)
        notes = Notes()
        nf = Frame(width="20cm", height="5cm", x="2cm", y="12cm")
        nbox = TextBox()
        nbox.addElement(P(text="Remember to thank the team."))
        nf.addElement(nbox)
        notes.addElement(nf)
        page.addElement(notes)
        d.presentation.addElement(page)
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


def make_ods() -> bytes:
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P
    d = OpenDocumentSpreadsheet()
    t = Table(name="Sales")
    for cells in (
            [TableCell(valuetype="string"), TableCell(valuetype="float", value="1250")],
            [TableCell(valuetype="string"), TableCell(valuetype="float", value="3.5")],
            [TableCell(valuetype="string"), TableCell(formula="of:=SUM([.B1:.B2])", valuetype="float",
                                                      value="1253.5")]):
        row = TableRow()
        for c in cells:
            row.addElement(c)
        t.addElement(row)
    for cell, text in zip(t.getElementsByType(TableCell),
                          ["North and south", "1250", "A bold claim", "3.5", "Total", "1253.5"]):
        cell.addElement(P(text=text))
    d.spreadsheet.addElement(t)
    out = io.BytesIO()
    d.save(out)
    return out.getvalue()


DEFAULT_STYLE = "{urn:oasis:names:tc:opendocument:xmlns:style:1.0}default-style"


def without_defaults(root):
    """The part without its default styles, which now carry the target
    language (test_translation_is_marked_with_the_target_language)."""
    for d in list(root.iter(DEFAULT_STYLE)):
        d.getparent().remove(d)
    return root


def text_upper(data: bytes, name: str, keep=()) -> bytes:
    """The part with every text node upper-cased, except those of elements
    (and their descendants) in `keep`: what the stand-in translation of
    this part should give, the markup untouched."""
    from lxml import etree
    root = without_defaults(etree.fromstring(members(data)[name]))
    kept = {e for k in keep for el in root.iter(k) for e in el.iter()}
    for el in root.iter():
        if el.text and el not in kept:
            el.text = el.text.upper()
        if el.tail and el.getparent() is not None and el.getparent() not in kept:
            el.tail = el.tail.upper()
    return etree.tostring(root, method="c14n")


def canonical(data: bytes, name: str) -> bytes:
    from lxml import etree
    return etree.tostring(without_defaults(etree.fromstring(members(data)[name])), method="c14n")


TEXT_NS = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"
TABLE_NS = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"


@pytest.mark.parametrize("kind, make, keep", [
    ("text", make_odt, [TEXT_NS + "note-citation", TEXT_NS + "page-number"]),
    ("presentation", make_odp, []),
    ("spreadsheet", make_ods, []),
])
def test_odf_round_trip(kind, make, keep):
    """The stand-in translation changes the text nodes and nothing else:
    every element, attribute, span, link, note, frame and cell is where it
    was, and only content.xml and styles.xml change."""
    from odf.opendocument import load
    data = make()
    out = translate(odf, data)
    load(io.BytesIO(out))      # reopens in its library
    if kind == "spreadsheet":
        # numbers and formula results stay as they are
        root = etree_of(out, "content.xml")
        shown = [c.xpath("string(.)") for c in root.iter(TABLE_NS + "table-cell")]
        assert shown == ["NORTH AND SOUTH", "1250", "A BOLD CLAIM", "3.5", "TOTAL", "1253.5"]
    else:
        assert canonical(out, "content.xml") == text_upper(data, "content.xml", keep)
    before, after = members(data), members(out)
    assert list(after) == list(before) and list(after)[0] == "mimetype"
    assert zipfile.ZipFile(io.BytesIO(out)).infolist()[0].compress_type == zipfile.ZIP_STORED
    changed = {n for n in before if before[n] != after[n]}
    assert changed <= {"content.xml", "styles.xml"} and "content.xml" in changed
    raw_in, raw_out = raw_members(data), raw_members(out)
    assert all(raw_out[n] == raw_in[n] for n in before if n not in changed)
    if kind == "text":
        assert canonical(out, "styles.xml") == text_upper(data, "styles.xml", keep)
        assert any(n.startswith("Pictures/") for n in before)


def etree_of(data: bytes, name: str):
    from lxml import etree
    return etree.fromstring(members(data)[name])


def test_odt_blocks_are_sentences_with_ranges():
    data = make_odt()
    # a tracked deletion: its text stays as it was, like the comment's
    content = members(data)["content.xml"].replace(b"<office:text>", (
        b'<office:text><text:tracked-changes><text:changed-region text:id="c1"><text:deletion>'
        b'<office:change-info><dc:creator xmlns:dc="http://purl.org/dc/elements/1.1/">A</dc:creator>'
        b'</office:change-info><text:p>Deleted words</text:p></text:deletion></text:changed-region>'
        b'</text:tracked-changes>'), 1)
    doc = odf.read(with_member(data, "content.xml", content), "en", "de")
    texts = [b.text for b in doc.blocks]
    assert "Deleted words" not in texts
    assert "The cat sat on the red mat and read the news.\ufffc" in texts
    assert "A note at the foot." in texts
    assert "Two  spaces\tand a tab\nand a new line." in texts
    assert "Page \ufffc" in texts and "The quarterly report" in texts
    block = doc.blocks[texts.index("The cat sat on the red mat and read the news.\ufffc")]
    assert sorted((block.text[r.start:r.end], r.kind) for r in block.ranges) == [
        ("red", "inline"), ("the news", "inline"), ("\ufffc", "keep")]


def test_odp_translates_what_a_slide_show_shows():
    """Slides, notes and the master's footer; not the master's title prompt."""
    texts = [b.text for b in odf.read(make_odp(), "en", "de").blocks]
    assert texts == ["Slide 0: the best month was March.", "Remember to thank the team.",
                     "Slide 1: the best month was March.", "Remember to thank the team.",
                     "Company confidential"]


def make_epub_like() -> bytes:
    """A zip with a mimetype first, like an e-book, and no content.xml."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("mimetype", b"application/vnd.oasis.opendocument.text")
        z.writestr("index.html", b"<p>Hello</p>")
    return out.getvalue()


def test_odf_refuses_other_kinds_and_encryption():
    drawing = with_member(make_odt(), "mimetype", b"application/vnd.oasis.opendocument.graphics")
    with pytest.raises(FormatError, match="not an OpenDocument text, presentation or spreadsheet"):
        odf.read(drawing, "en", "de")
    with pytest.raises(FormatError, match="no content.xml"):
        odf.read(make_epub_like(), "en", "de")
    manifest = members(make_odt())["META-INF/manifest.xml"].replace(
        b"<manifest:file-entry", b'<manifest:file-entry manifest:full-path="x" manifest:media-type="">'
        b'<manifest:encryption-data manifest:checksum-type="SHA1" manifest:checksum="AA=="/>'
        b'</manifest:file-entry><manifest:file-entry', 1)
    with pytest.raises(FormatError, match="encrypted"):
        odf.read(with_member(make_odt(), "META-INF/manifest.xml", manifest), "en", "de")


# ---------------------------------------------------------------------------
# what every format shares

def zip_bomb(data: bytes) -> bytes:
    """A few hundred KiB holding a 300 MiB document.xml."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i in src.infolist():
            if i.filename != "word/document.xml":
                z.writestr(i.filename, src.read(i))
        with z.open("word/document.xml", "w", force_zip64=True) as f:
            f.write(b"<w:document>")
            for _ in range(300):
                f.write(b" " * (1 << 20))
    return out.getvalue()


W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
OLE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
DOCUMENT_XML = b'<?xml version="1.0"?>\n'
XXE = DOCUMENT_XML + (b'<!DOCTYPE d [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>'
                      b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                      b'<w:body><w:p><w:r><w:t>&xxe;</w:t></w:r></w:p></w:body></w:document>')
LAUGHS = DOCUMENT_XML + b'<!DOCTYPE d [<!ENTITY a "lol">' + b"".join(
    b'<!ENTITY %c "%s">' % (98 + i, b"&%c;" % (97 + i) * 10) for i in range(9)) + \
    b']><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' \
    b'<w:body><w:p><w:r><w:t>&j;</w:t></w:r></w:p></w:body></w:document>'


@pytest.mark.parametrize("make, message", [
    (zip_bomb, "decompresses to more than"),
    (lambda d: with_member(d, "word/document.xml", XXE), "declares XML entities"),
    (lambda d: with_member(d, "word/document.xml", LAUGHS), "declares XML entities"),
    (lambda d: with_member(d, "word/document.xml", b"<w:document><w:body></w:document>"), "malformed XML"),
    (lambda d: with_member(d, "", extra={"../../etc/evil.txt": b"x"}), "path leaves it"),
    (lambda d: with_member(d, "", extra={"/etc/evil.txt": b"x"}), "path leaves it"),
    (lambda d: OLE + bytes(600) + "EncryptionInfo".encode("utf-16-le") + bytes(600), "encrypted (password-protected)"),
    (lambda d: OLE + bytes(600) + "WordDocument".encode("utf-16-le") + bytes(600), "legacy binary Office file"),
    (lambda d: "Dear Sir,\nthis is a letter, not a document.\n".encode(), "is plain text"),
    (lambda d: b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj", "PDF is not supported"),
    (lambda d: b"", "is empty"),
    (lambda d: d[: len(d) // 2], "damaged"),
    (lambda d: make_odt(), "has no [Content_Types].xml"),
    (lambda d: with_member(d, "[Content_Types].xml", members(d)["[Content_Types].xml"].replace(
        b"wordprocessingml.document.main", b"drawingml.diagram")), "but not a Word document"),
    (lambda d: with_member(d, "word/document.xml", members(d)["word/document.xml"].replace(
        W_NS.encode(), b"http://purl.oclc.org/ooxml/wordprocessingml/main")), "Strict Open XML"),
], ids=["zip bomb", "external entity", "billion laughs", "malformed XML", "relative path out",
        "absolute path", "encrypted", "legacy .doc", "text file", "PDF", "empty", "truncated", "an OpenDocument", "another package", "strict"])
def test_docx_bad_input(docx_bytes, make, message):
    with pytest.raises(FormatError, match=re.escape(message)) as e:
        ooxml.read(make(docx_bytes), "en", "de")
    assert "\n" not in str(e.value)


def test_a_stored_archive_stays_stored(docx_bytes):
    """A producer that stores members uncompressed gets its rewritten
    members stored too."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(docx_bytes)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in src.infolist():
            z.writestr(i.filename, src.read(i))
    done = translate(ooxml, out.getvalue())
    assert {i.compress_type for i in zipfile.ZipFile(io.BytesIO(done)).infolist()} == {zipfile.ZIP_STORED}
    assert docx.Document(io.BytesIO(done)).paragraphs[0].text == "ANNUAL SUMMARY"


def test_writing_twice_gives_the_same_bytes(docx_bytes):
    doc = ooxml.read(docx_bytes, "en", "de")
    done = translate_blocks(UpperTranslator(), doc.blocks)
    assert doc.write(done) == doc.write(done)


@pytest.fixture(scope="module")
def office_profile(tmp_path_factory):
    if shutil.which("soffice") is None:
        pytest.skip("LibreOffice (soffice) is not installed; scripts/bootstrap installs it")
    return tmp_path_factory.mktemp("lo")


@pytest.mark.parametrize("suffix, make, module, words", [
    (".docx", make_docx, ooxml, "THE CAT SAT ON THE RED MAT"),
    (".pptx", make_pptx, ooxml, "SALES GREW IN EVERY REGION"),
    (".xlsx", lambda: make_xlsx(True), ooxml, "A BOLD CLAIM"),
    (".odt", make_odt, odf, "THE CAT SAT ON THE RED MAT"),
    (".odp", make_odp, odf, "THE BEST MONTH WAS MARCH"),
    (".ods", make_ods, odf, "TOTAL"),
])
def test_libreoffice_renders_the_translation(tmp_path, office_profile, suffix, make, module, words):
    """One conversion per format (LibreOffice takes seconds to start): the
    translated file opens, renders, and shows the translated words."""
    src = tmp_path / f"translated{suffix}"
    src.write_bytes(translate(module, make()))
    # LibreOffice is not ours to run under the sanitizers' preloaded runtime
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(
        ["soffice", f"-env:UserInstallation=file://{office_profile}", "--headless",
         "--convert-to", "pdf", "--outdir", str(tmp_path), str(src)],
        capture_output=True, text=True, timeout=180, env=env)
    pdf = tmp_path / "translated.pdf"
    assert proc.returncode == 0 and pdf.is_file() and "Error" not in proc.stderr, proc.stderr
    text = subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, text=True, check=True,
                          env=env).stdout
    assert words in " ".join(text.split())

BODY = f"""<w:document xmlns:w="{W_NS}" xmlns:v="urn:schemas-microsoft-com:vml"><w:body>
<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:bookmarkStart w:id="0" w:name="intro"/>
<w:r><w:t xml:space="preserve">Before the box </w:t></w:r><w:proofErr w:type="spellStart"/>
<w:r><w:t>e</w:t><w:noBreakHyphen/><w:t>mail</w:t><w:softHyphen/><w:t xml:space="preserve">box </w:t></w:r>
<w:r><w:rPr><w:i/><w:lang w:val="en-GB"/></w:rPr><w:t>wrd</w:t></w:r><w:proofErr w:type="spellEnd"/>
<w:r><w:rPr><w:i/></w:rPr><w:t xml:space="preserve"> here</w:t></w:r>
<w:r><w:pict><v:shape><v:textbox><w:txbxContent><w:p><w:r><w:t>Inside the box</w:t></w:r></w:p>
</w:txbxContent></v:textbox></v:shape></w:pict></w:r><w:bookmarkEnd w:id="0"/>
<w:ins w:id="1" w:author="A"><w:r><w:t xml:space="preserve"> and inserted</w:t></w:r></w:ins>
<w:del w:id="2" w:author="A"><w:r><w:delText>gone</w:delText></w:r></w:del>
<w:r><w:t>.</w:t></w:r></w:p>
<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>TOC</w:instrText></w:r>
<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>Chapter one</w:t></w:r></w:p>
<w:p><w:r><w:t>Chapter two</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>
<w:p><w:r><w:t>After the table of contents</w:t></w:r></w:p>
</w:body></w:document>""".encode()


def test_docx_text_boxes_tracked_changes_fields_and_markers(docx_bytes):
    """Paragraph content beyond plain runs: a text box's paragraph is a block
    of its own, an insertion is a range, deleted text and a field's cached
    result (here a table of contents over two paragraphs) stay as they are,
    bookmarks survive, proofing marks and optional hyphens go, a
    non-breaking hyphen stays one, runs differing only in language are one
    range."""
    data = with_member(docx_bytes, "word/document.xml", BODY)
    doc = ooxml.read(data, "en", "de")
    assert [b.text for b in doc.blocks][:3] == [
        "Before the box e\u2011mailbox wrd here\ufffc and inserted\ufffc.", "Inside the box", "After the table of contents"]
    first = doc.blocks[0]
    assert sorted((first.text[r.start:r.end], r.kind) for r in first.ranges) == [
        (" and inserted", "inline"), ("wrd here", "inline"), ("\ufffc", "keep"), ("\ufffc", "keep")]
    out = translate(ooxml, data)
    from lxml import etree
    body = etree.fromstring(members(out)["word/document.xml"]).find(f"{{{W_NS}}}body")
    p = body[0]
    assert [etree.QName(c).localname for c in p][:2] == ["pPr", "bookmarkStart"]
    assert etree.QName(p[-1]).localname == "bookmarkEnd"
    assert not p.findall(f".//{{{W_NS}}}proofErr") and not p.findall(f".//{{{W_NS}}}softHyphen")
    assert len(p.findall(f".//{{{W_NS}}}noBreakHyphen")) == 1
    assert p.find(f"{{{W_NS}}}ins").xpath("string(.)") == " AND INSERTED"
    assert p.find(f".//{{{W_NS}}}delText").text == "gone"
    assert p.find(f".//{{{W_NS}}}txbxContent").xpath("string(.)").strip() == "INSIDE THE BOX"
    italic = [r for r in p.findall(f"{{{W_NS}}}r") if r.find(f"{{{W_NS}}}rPr/{{{W_NS}}}i") is not None]
    assert [r.xpath("string(.)") for r in italic] == ["WRD HERE"]
    assert [q.xpath("string(.)").replace("\n", "") for q in body[1:]] == ["TOCChapter one", "Chapter two", "AFTER THE TABLE OF CONTENTS"]


SMALL = f"""<w:document xmlns:w="{W_NS}"><w:body><w:p><w:r><w:t xml:space="preserve">The </w:t></w:r>
<w:r><w:rPr><w:b/></w:rPr><w:t>red</w:t></w:r><w:r><w:t xml:space="preserve"> cat</w:t></w:r>
<w:r><w:drawing/></w:r></w:p></w:body></w:document>""".encode()


@pytest.mark.parametrize("text, ranges, runs", [
    # the bold word moved to the end of the sentence
    ("Die Katze ist rot\ufffc", [(14, 17, "inline", 0), (17, 18, "keep", 1)],
     [("Die Katze ist ", False), ("rot", True), ("", False)]),
    # the object's range lost: the drawing is still put back, at the end
    ("Die rote Katze", [(4, 8, "inline", 0)], [("Die ", False), ("rote", True), (" Katze", False)]),
    # ranges that cross: the later one is dropped, no word is written twice
    ("Die rote Katze\ufffc", [(4, 10, "inline", 0), (8, 15, "keep", 1)],
     [("Die ", False), ("rote K", True), ("atze", False)]),
    # a character XML cannot hold
    ("Die\x01 rote Katze\ufffc", [(5, 9, "inline", 0), (15, 16, "keep", 1)],
     [("Die\ufffd ", False), ("rote", True), (" Katze", False)]),
], ids=["moved", "object lost", "crossing", "control character"])
def test_docx_writes_what_a_real_translation_returns(docx_bytes, text, ranges, runs):
    from vantrel.markup import Block, Range
    doc = ooxml.read(with_member(docx_bytes, "word/document.xml", SMALL), "en", "de")
    assert (doc.blocks[0].text, [(r.start, r.end, r.kind) for r in doc.blocks[0].ranges]) == \
        ("The red cat\ufffc", [(4, 7, "inline"), (11, 12, "keep")])
    done = [Block(text, [Range(*r) for r in ranges])] + doc.blocks[1:]
    d = docx.Document(io.BytesIO(doc.write(done)))
    p = d.paragraphs[0]
    assert [(r.text, bool(r.bold)) for r in p.runs] == runs
    assert len(p._p.findall(f".//{{{W_NS}}}drawing")) == 1


@pytest.mark.parametrize("module, make", [
    (ooxml, make_docx), (ooxml, make_pptx), (ooxml, lambda: make_xlsx(True)),
    (odf, make_odt), (odf, make_odp), (odf, make_ods)])
def test_damaged_documents_are_refused_or_written_whole(module, make):
    """Whatever the damage, a FormatError or a document whose archive is
    intact: never another exception."""
    for data in mutations(make(), seed=29, count=60):
        try:
            doc = module.read(data, "en", "de")
        except FormatError:
            continue
        out = doc.write(translate_blocks(UpperTranslator(), doc.blocks))
        assert zipfile.ZipFile(io.BytesIO(out)).testzip() is None


A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
FOOTNOTES = f"""<w:footnotes xmlns:w="{W_NS}"><w:footnote w:id="1"><w:p><w:r><w:footnoteRef/></w:r>
<w:r><w:t xml:space="preserve"> A note at the foot.</w:t></w:r></w:p></w:footnote></w:footnotes>""".encode()
SHEET_DRAWING = f"""<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
 xmlns:a="{A_NS}"><xdr:twoCellAnchor><xdr:sp><xdr:txBody><a:bodyPr/><a:p><a:r><a:rPr lang="en-US"/>
<a:t>A text box over the cells</a:t></a:r><a:endParaRPr lang="en-US"/></a:p></xdr:txBody></xdr:sp>
</xdr:twoCellAnchor></xdr:wsDr>""".encode()


@pytest.mark.parametrize("module, make, name, content_type, xml, text", [
    (ooxml, make_docx, "word/footnotes.xml",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml", FOOTNOTES,
     "A NOTE AT THE FOOT."),
    (ooxml, lambda: make_xlsx(True), "xl/drawings/drawing1.xml",
     "application/vnd.openxmlformats-officedocument.drawing+xml", SHEET_DRAWING, "A TEXT BOX OVER THE CELLS"),
], ids=["footnotes", "sheet text box"])
def test_text_parts_are_found_by_content_type(module, make, name, content_type, xml, text):
    data = make()
    types = members(data)["[Content_Types].xml"].replace(
        b"</Types>", f'<Override PartName="/{name}" ContentType="{content_type}"/></Types>'.encode())
    data = with_member(data, "[Content_Types].xml", types, extra={name: xml})
    from lxml import etree
    part = etree.fromstring(members(translate(module, data))[name])
    assert "".join(part.itertext()).strip() == text
    if name.startswith("word/"):
        assert part.find(f".//{{{W_NS}}}footnoteRef") is not None
    else:   # the paragraph's end properties stay its last child
        assert etree.QName(part.find(f".//{{{A_NS}}}p")[-1]).localname == "endParaRPr"


# ---------------------------------------------------------------------------
# the language of the translation

STYLE_NS = "{urn:oasis:names:tc:opendocument:xmlns:style:1.0}"
FO_NS = "{urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0}"
OFFICE_NS = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}"


def is_translated(text: str) -> bool:
    """What the upper-casing stand-in wrote (kept text keeps its lower case)."""
    return text == text.upper()


def by_text(pairs) -> dict[str, set[str]]:
    out: dict[str, set[str]] = {"translated": set(), "kept": set()}
    for text, lang in pairs:
        out["translated" if is_translated(text) else "kept"].add(lang)
    return out


# A paragraph in British English with a run in US English (East Asian and
# complex-script languages beside), a field whose cached words stay as they
# are, and a paragraph already in a variant of German.
DOCX_LANGUAGES = f"""<w:document xmlns:w="{W_NS}"><w:body>
<w:p><w:pPr><w:rPr><w:lang w:val="en-GB"/></w:rPr></w:pPr>
<w:r><w:rPr><w:lang w:val="en-US" w:eastAsia="zh-CN" w:bidi="ar-SA"/></w:rPr><w:t xml:space="preserve">The cat sat on the </w:t></w:r>
<w:r><w:rPr><w:b/></w:rPr><w:t>red</w:t></w:r><w:r><w:t xml:space="preserve"> mat.</w:t></w:r></w:p>
<w:p><w:r><w:t xml:space="preserve">See </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r>
<w:r><w:instrText>TITLE</w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>
<w:r><w:rPr><w:lang w:val="en-GB"/></w:rPr><w:t>kept words</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>
<w:p><w:r><w:rPr><w:lang w:val="de-AT"/></w:rPr><w:t>Already in German</w:t></w:r></w:p>
</w:body></w:document>""".encode()


def docx_languages():
    return with_member(make_docx(), "word/document.xml", DOCX_LANGUAGES)


def word_lang(el) -> str:
    return "/".join(el.get(f"{{{W_NS}}}{a}") or "-" for a in ("val", "eastAsia", "bidi"))


def docx_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    parts = members(data)
    root = etree.fromstring(parts["word/document.xml"])
    pairs = []
    for lang in root.iter(f"{{{W_NS}}}lang"):
        holder = next(a for a in lang.iterancestors(f"{{{W_NS}}}r", f"{{{W_NS}}}p"))
        pairs.append(("".join(t.text or "" for t in holder.iter(f"{{{W_NS}}}t")), word_lang(lang)))
    out = by_text(pairs)
    for name in ("word/styles.xml", "word/stylesWithEffects.xml"):
        default = etree.fromstring(parts[name]).find(f"{{{W_NS}}}docDefaults//{{{W_NS}}}lang")
        out["translated"].add(f"default {word_lang(default)}")
    return out


# A title slide whose text body has a list style, a date field kept as it
# is, and the end of each paragraph; the layout and master keep theirs.
def pptx_languages():
    data = make_pptx()
    slide = members(data)["ppt/slides/slide1.xml"].decode()
    slide = slide.replace("<a:lstStyle/>", '<a:lstStyle><a:lvl1pPr><a:defRPr lang="en-US"/></a:lvl1pPr></a:lstStyle>', 1)
    slide = slide.replace("</a:r></a:p>", '</a:r><a:fld id="{5D7D7C1D-1E7A-4F6B-9C1E-2D6A1B0C7E11}" type="datetime1">'
                          '<a:rPr lang="en-GB"/><a:t>Monday</a:t></a:fld><a:endParaRPr lang="en-US"/></a:p>', 1)
    return with_member(data, "ppt/slides/slide1.xml", slide.encode())


def pptx_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    parts = members(data)
    pairs = []
    for name in ("ppt/slides/slide1.xml", "ppt/notesSlides/notesSlide1.xml"):
        for el in etree.fromstring(parts[name]).iter():
            if isinstance(el.tag, str) and el.get("lang") is not None:
                holder = next(el.iterancestors(f"{{{A_NS}}}r", f"{{{A_NS}}}fld", f"{{{A_NS}}}p",
                                               "{*}txBody"))
                # a paragraph's or text body's own words are those of its runs
                runs = [holder] if etree.QName(holder).localname in ("r", "fld") else holder.iter(f"{{{A_NS}}}r")
                pairs.append(("".join(t.text or "" for r in runs for t in r.iter(f"{{{A_NS}}}t")), el.get("lang")))
    out = by_text(pairs)
    layout = etree.fromstring(parts["ppt/slideLayouts/slideLayout1.xml"])
    out["kept"] |= {f"layout {el.get('lang')}" for el in layout.iter() if el.get("lang") is not None}
    return out


# Paragraph and span styles naming languages: one span style shared with a
# comment (which is not translated), one naming no language on purpose,
# and a default style with all three languages.
ODT_STYLES = (
    b'<style:style style:name="PL" style:family="paragraph"><style:text-properties fo:language="en" '
    b'fo:country="US"/></style:style>'
    b'<style:style style:name="PK" style:family="paragraph"><style:text-properties fo:language="en" '
    b'fo:country="GB"/></style:style>'
    b'<style:style style:name="TS" style:family="text"><style:text-properties fo:font-weight="bold" '
    b'fo:language="en" fo:country="US"/></style:style>'
    b'<style:style style:name="TZ" style:family="text"><style:text-properties fo:language="zxx" '
    b'fo:country="none"/></style:style>')
ODT_TEXT = (
    b'<text:p text:style-name="PL">A <text:span text:style-name="TS">shared</text:span> style and '
    b'<text:span text:style-name="TZ">unchecked</text:span> words.<office:annotation>'
    b'<text:p text:style-name="PK">A <text:span text:style-name="TS">kept</text:span> note.</text:p>'
    b'</office:annotation></text:p>')
ODT_DEFAULT = (
    b'<style:default-style style:family="paragraph"><style:text-properties fo:language="en" fo:country="US" '
    b'style:language-asian="zh" style:country-asian="CN" style:language-complex="hi" '
    b'style:country-complex="IN"/></style:default-style>')


def odt_languages():
    data = make_odt()
    parts = members(data)
    content = parts["content.xml"].replace(b"</office:automatic-styles>", ODT_STYLES + b"</office:automatic-styles>", 1)
    content = content.replace(b"</office:text>", ODT_TEXT + b"</office:text>", 1)
    assert content.count(b'style:name="PL"') == 1 and ODT_TEXT in content
    from lxml import etree
    styles = etree.fromstring(parts["styles.xml"])
    default = etree.fromstring(ODT_DEFAULT.replace(b"<style:default-style ", (
        f'<style:default-style xmlns:style="{STYLE_NS[1:-1]}" xmlns:fo="{FO_NS[1:-1]}" ').encode()))
    styles.find(OFFICE_NS + "styles").insert(0, default)
    styles = etree.tostring(styles, xml_declaration=True, encoding="UTF-8")
    return with_member(with_member(data, "content.xml", content), "styles.xml", styles)


def odf_lang(props) -> str:
    def one(language, country):
        return "-".join(x for x in (props.get(language), props.get(country)) if x and x != "none") or "-"
    return "|".join((one(FO_NS + "language", FO_NS + "country"),
                     one(STYLE_NS + "language-asian", STYLE_NS + "country-asian"),
                     one(STYLE_NS + "language-complex", STYLE_NS + "country-complex")))


def odt_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    parts = members(data)
    root = etree.fromstring(parts["content.xml"])
    styles = {s.get(STYLE_NS + "name"): s for s in root.iter(STYLE_NS + "style")}
    pairs = []
    for el in root.iter(TEXT_NS + "p", TEXT_NS + "span"):
        props = styles.get(el.get(TEXT_NS + "style-name"))
        props = props.find(STYLE_NS + "text-properties") if props is not None else None
        if props is not None and props.get(FO_NS + "language"):
            # the element's own words, not those of a comment inside it
            own = "".join(t for t in el.xpath("text()|*[not(self::office:annotation)]//text()",
                                              namespaces={"office": OFFICE_NS[1:-1]}))
            pairs.append((own, odf_lang(props)))
    out = by_text(pairs)
    for d in etree.fromstring(parts["styles.xml"]).iter(STYLE_NS + "default-style"):
        out["translated"].add(f"default {odf_lang(d.find(STYLE_NS + 'text-properties'))}")
    return out


# Slides whose frames take their language from their master's outline
# style, as LibreOffice writes them: the translated paragraphs must say
# theirs.
def odp_languages():
    from lxml import etree
    data = make_odp()
    parts = members(data)
    styles = etree.fromstring(parts["styles.xml"])
    outline = etree.SubElement(styles.find(OFFICE_NS + "styles"), STYLE_NS + "style",
                               {STYLE_NS + "name": "M-outline1", STYLE_NS + "family": "presentation"})
    etree.SubElement(outline, STYLE_NS + "text-properties", {FO_NS + "language": "en", FO_NS + "country": "US"})
    content = etree.fromstring(parts["content.xml"])
    for frame in content.iter("{urn:oasis:names:tc:opendocument:xmlns:drawing:1.0}frame"):
        frame.set("{urn:oasis:names:tc:opendocument:xmlns:presentation:1.0}style-name", "M-outline1")
    return with_member(with_member(data, "styles.xml", etree.tostring(styles)), "content.xml", etree.tostring(content))


def odp_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    out = odt_probe(data)
    named = etree.fromstring(members(data)["styles.xml"]).find(OFFICE_NS + "styles")
    out["kept"] |= {f"named {st.get(STYLE_NS + 'name')} {odf_lang(st.find(STYLE_NS + 'text-properties'))}"
                    for st in named.iter(STYLE_NS + "style") if st.find(STYLE_NS + "text-properties") is not None}
    return out


# A sheet whose cells, text and numbers alike, share one style naming a
# language: the language of a spreadsheet's text is its cell's.
def ods_languages():
    from lxml import etree
    data = make_ods()
    content = etree.fromstring(members(data)["content.xml"])
    automatic = content.find(OFFICE_NS + "automatic-styles")
    cell = etree.SubElement(automatic, STYLE_NS + "style", {STYLE_NS + "name": "ce1", STYLE_NS + "family": "table-cell"})
    etree.SubElement(cell, STYLE_NS + "text-properties", {FO_NS + "language": "en", FO_NS + "country": "US"})
    for c in content.iter(TABLE_NS + "table-cell"):
        c.set(TABLE_NS + "style-name", "ce1")
    return with_member(data, "content.xml", etree.tostring(content))


def ods_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    root = etree.fromstring(members(data)["content.xml"])
    styles = {s.get(STYLE_NS + "name"): s for s in root.iter(STYLE_NS + "style")}
    out: dict[str, set[str]] = {"translated": set(), "kept": set()}
    for c in root.iter(TABLE_NS + "table-cell"):
        props = styles[c.get(TABLE_NS + "style-name")].find(STYLE_NS + "text-properties")
        text = c.get(OFFICE_NS + "value-type") == "string"
        out["translated" if text else "kept"].add(odf_lang(props))
    return out


# An EPUB 3 book, and the same as EPUB 2 (XHTML 1.1 has no `lang`), with a
# cover page holding no text, which keeps its language.
COVER = (b'<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en">'
         b'<head><title/></head><body><img src="images/dot.png" alt=""/></body></html>')


def epub_languages(version: str, languages: bytes = b"<dc:language>en</dc:language>", chapter=None):
    from test_formats_epub import CHAPTER, OPF, make_epub
    opf = OPF.replace(b"<dc:language>en</dc:language>", languages)
    opf = opf.replace(b'version="3.0"', f'version="{version}"'.encode()).replace(
        b'<item id="css"', b'<item id="cover" href="cover.xhtml" media-type="application/xhtml+xml"/><item id="css"')
    return make_epub({"OEBPS/content.opf": opf, "OEBPS/cover.xhtml": COVER,
                      "OEBPS/text/chapter 1.xhtml": chapter(CHAPTER) if chapter else CHAPTER})


def epub_probe(data: bytes) -> dict[str, set[str]]:
    from lxml import etree
    parts = members(data)
    out: dict[str, set[str]] = {"translated": set(), "kept": set()}
    for name, content in parts.items():
        if name.endswith(".xhtml"):
            root = etree.fromstring(content)
            lang = " ".join(f"{e.tag.split('}')[-1]}.{k.split('}')[-1]}={v}" for e in (root, root[-1])
                            for k, v in sorted(e.attrib.items()) if k.endswith("lang"))
            # code in a chapter is kept as it was: any word the stand-in wrote will do
            words = re.search(r"\b[A-Z]{3,}\b", "".join(root.itertext()))
            out["translated" if words else "kept"].add(f"{name} {lang}")
    opf = etree.fromstring(parts["OEBPS/content.opf"])
    out["translated"] |= {f"package {e.text}" for e in opf.iter("{http://purl.org/dc/elements/1.1/}language")}
    return out


@pytest.mark.parametrize("make, module, probe, target, translated, kept", [
    pytest.param(docx_languages, ooxml, docx_probe, "de",
                 {"de/zh-CN/ar-SA", "de/-/-", "de-AT/-/-", "default de/en-US/ar-SA"}, {"en-GB/-/-"}, id="docx"),
    pytest.param(docx_languages, ooxml, docx_probe, "ja",
                 {"ja/ja/ar-SA", "ja/ja/-", "default ja/ja/ar-SA"}, {"en-GB/-/-"}, id="docx into Japanese"),
    pytest.param(docx_languages, ooxml, docx_probe, "ar",
                 {"ar/zh-CN/ar-SA", "ar/-/ar", "default ar/en-US/ar-SA"}, {"en-GB/-/-"}, id="docx into Arabic"),
    pytest.param(pptx_languages, ooxml, pptx_probe, "de", {"de"}, {"en-GB", "layout en-US"}, id="pptx"),
    pytest.param(odt_languages, odf, odt_probe, "de",
                 {"de|-|-", "zxx|-|-", "default de|zh-CN|hi-IN"}, {"en-US|-|-", "en-GB|-|-"}, id="odt"),
    pytest.param(odt_languages, odf, odt_probe, "ar",
                 {"ar|-|-", "zxx|-|-", "default ar|zh-CN|ar"}, {"en-US|-|-", "en-GB|-|-"}, id="odt into Arabic"),
    pytest.param(odt_languages, odf, odt_probe, "pt-BR",
                 {"pt-BR|-|-", "zxx|-|-", "default pt-BR|zh-CN|hi-IN"}, {"en-US|-|-", "en-GB|-|-"},
                 id="odt into a regional variant"),
    pytest.param(odp_languages, odf, odp_probe, "de", {"de|-|-", "default de|-|-"}, {"named M-outline1 en-US|-|-"},
                 id="odp, the language from the frames' style"),
    pytest.param(ods_languages, odf, ods_probe, "de", {"de|-|-"}, {"en-US|-|-"}, id="ods"),
    pytest.param(lambda: epub_languages("3.0"), epub, epub_probe, "de",
                 {"OEBPS/text/chapter 1.xhtml html.lang=de", "OEBPS/nav.xhtml html.lang=de html.lang=de", "package de"},
                 {"OEBPS/cover.xhtml html.lang=en"}, id="epub 3"),
    pytest.param(lambda: epub_languages("2.0"), epub, epub_probe, "de",
                 {"OEBPS/text/chapter 1.xhtml html.lang=de", "OEBPS/nav.xhtml html.lang=de", "package de"},
                 {"OEBPS/cover.xhtml html.lang=en"}, id="epub 2"),
    pytest.param(lambda: epub_languages("3.0", b"<dc:language>fr</dc:language><dc:language>en-GB</dc:language>"),
                 epub, epub_probe, "de",
                 {"OEBPS/text/chapter 1.xhtml html.lang=de", "OEBPS/nav.xhtml html.lang=de html.lang=de", "package fr",
                  "package de"}, {"OEBPS/cover.xhtml html.lang=en"}, id="bilingual epub"),
    pytest.param(lambda: epub_languages("3.0", chapter=lambda c: c.replace(
                     b"<head>", b'<head><!-- <body lang="en"> -->').replace(b"<body>", b'<body xml:lang="en-US">')),
                 epub, epub_probe, "de",
                 {"OEBPS/text/chapter 1.xhtml html.lang=de body.lang=de", "OEBPS/nav.xhtml html.lang=de html.lang=de",
                  "package de"}, {"OEBPS/cover.xhtml html.lang=en"}, id="epub, a language on the body"),
])
def test_translation_is_marked_with_the_target_language(make, module, probe, target, translated, kept):
    """The translated text says it is in the target language, so that a
    word processor checks its spelling as such; text left as it was keeps
    the language it had."""
    data = make()
    assert kept <= probe(data)["kept"]      # as the source had them
    doc = module.read(data, "en", target)
    out = doc.write(translate_blocks(UpperTranslator(), doc.blocks))
    assert probe(out) == {"translated": translated, "kept": kept}


def language_in_libreoffice(flat: bytes, words: str) -> str:
    """The language LibreOffice gives the first of `words` in a document it
    saved as flat XML: the style of the span or paragraph holding them, and
    of what holds that (a frame, a cell), each followed up its parents, then
    the default styles."""
    from lxml import etree
    root = etree.fromstring(flat)
    styles = {}
    for st in root.iter(STYLE_NS + "style"):
        styles.setdefault(st.get(STYLE_NS + "name"), st)
    para = next(p for p in root.iter(TEXT_NS + "p", TEXT_NS + "h") if words in " ".join(p.xpath("string(.)").split()))
    first = words.split()[0]
    holder = next((s for s in para.iter(TEXT_NS + "span") if (s.text or "").strip().startswith(first)
                   and next(s.iterancestors(OFFICE_NS + "annotation"), None) is None), para)

    def language(props):
        if props is None or not props.get(FO_NS + "language"):
            return None
        return "-".join(x for x in (props.get(FO_NS + "language"), props.get(FO_NS + "country")) if x != "none")

    for el in [holder, *holder.iterancestors()]:
        for key, name in el.attrib.items():
            style = styles.get(name) if key.endswith("style-name") else None
            while style is not None:
                found = language(style.find(STYLE_NS + "text-properties"))
                if found:
                    return found
                style = styles.get(style.get(STYLE_NS + "parent-style-name"))
    defaults = {d.get(STYLE_NS + "family"): d for d in root.iter(STYLE_NS + "default-style")}
    for family in ("paragraph", "graphic", "table-cell"):
        if family in defaults and language(defaults[family].find(STYLE_NS + "text-properties")):
            return language(defaults[family].find(STYLE_NS + "text-properties"))
    return "none"


@pytest.mark.parametrize("suffix, make, module, words", [
    (".docx", docx_languages, ooxml, "THE CAT SAT ON THE RED MAT."),
    (".pptx", pptx_languages, ooxml, "SALES GREW IN EVERY REGION."),
    (".odt", odt_languages, odf, "A SHARED STYLE AND"),
    (".odp", odp_languages, odf, "REMEMBER TO THANK THE TEAM."),
    (".ods", ods_languages, odf, "NORTH AND SOUTH"),
])
def test_libreoffice_reads_the_target_language(tmp_path, office_profile, suffix, make, module, words):
    """LibreOffice opens the translation and takes its words for German,
    whether the source named its language (English) or named none (then
    LibreOffice would have taken its own)."""
    src = tmp_path / f"translated{suffix}"
    src.write_bytes(translate(module, make()))
    flat = {".docx": "fodt", ".odt": "fodt", ".pptx": "fodp", ".odp": "fodp", ".ods": "fods"}[suffix]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(
        ["soffice", f"-env:UserInstallation=file://{office_profile}", "--headless",
         "--convert-to", flat, "--outdir", str(tmp_path), str(src)],
        capture_output=True, text=True, timeout=180, env=env)
    out = tmp_path / f"translated.{flat}"
    assert proc.returncode == 0 and out.is_file() and "Error" not in proc.stderr, proc.stderr
    assert language_in_libreoffice(out.read_bytes(), words).split("-")[0] == "de"
