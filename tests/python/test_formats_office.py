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
import zlib

import pytest

from fixtures.fake_translator import UpperTranslator
from vantrel.formats import FormatError, docx as docx_format, pptx as pptx_format, xlsx as xlsx_format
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


@pytest.fixture(scope="module")
def docx_bytes() -> bytes:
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


def docx_shape(data: bytes):
    d = docx.Document(io.BytesIO(data))
    paras = [[(r.text, bool(r.bold), bool(r.italic)) for r in p.runs] for p in d.paragraphs]
    tables = [[c.text for row in t.rows for c in row.cells] for t in d.tables]
    return d, paras, tables


def test_docx_round_trip(docx_bytes):
    out = translate(docx_format, docx_bytes)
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
    # only the parts with text changed; styles, numbering, the image are the same bytes
    changed = {n for n in before if before[n] != after[n]}
    assert {re.sub(r"\d*\.xml$", "", n) for n in changed} == {"word/document", "word/header", "word/footer"}
    assert any(n.startswith("word/media/") for n in before)
    raw_in, raw_out = raw_members(docx_bytes), raw_members(out)
    assert all(raw_out[n] == raw_in[n] for n in before if n not in changed)


def test_docx_bold_word_is_one_block_with_an_inline_range(docx_bytes):
    doc = docx_format.read(docx_bytes, "en", "de")
    block = next(b for b in doc.blocks if b.text.startswith("The cat"))
    assert block.text == "The cat sat on the red mat and read the news."
    spans = sorted((block.text[r.start:r.end], r.kind) for r in block.ranges)
    assert spans == [("red", "inline"), ("the news", "inline"), ("the news", "inline")]
    # nothing without letters is sent: the empty paragraph, the number, the picture
    assert not any(b.text in ("", "12345") for b in doc.blocks)
