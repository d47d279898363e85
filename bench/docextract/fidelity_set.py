#!/usr/bin/python3
"""Builds a set of real documents from producers other than TeX, each beside
the text it was made from, for bench/docextract/fidelity_report.py.

    fidelity_set.py OUT_DIR [--per-producer N]

OUT_DIR/<producer>/<name>.pdf|.docx and <name>.src.txt (the source text: the
words the document shows, in reading order). Sources are the man pages on
this machine (several languages), rendered to text by groff without
hyphenation, and documents built from their paragraphs: LibreOffice (flat
ODT with columns, footnotes, tables, a sidebar frame, hyphenation, several
languages; also from plain text and HTML), Chromium's print to PDF (CSS
columns, web fonts, ligatures, letter spacing, shadows), groff -Tpdf and
groff -Tps | ps2pdf, cairo (rsvg-convert, pango-view), pandoc and python-docx.
Deterministic for a given machine: pages are picked in sorted order."""

import argparse
import gzip
import html
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from xml.sax.saxutils import escape

MAN = "/usr/share/man"
LATIN_LANGS = ["", "de", "fr", "pl", "es", "it", "nl", "sv"]
ALL_LANGS = LATIN_LANGS + ["ru", "uk"]


def run(cmd, stdin=None, timeout=120, **kw):
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout, **kw)


def man_pages(lang, count, rng):
    folder = os.path.join(MAN, lang, "man1") if lang else os.path.join(MAN, "man1")
    if not os.path.isdir(folder):
        return []
    names = sorted(n for n in os.listdir(folder) if n.endswith(".gz"))
    # Pages of a readable size: not a stub, not a book.
    sized = [n for n in names if 3000 < os.path.getsize(os.path.join(folder, n)) < 40000]
    rng.shuffle(sized)
    return [os.path.join(folder, n) for n in sized[:count]]


def man_source(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    if b"\n.so " in data[:200] or data.startswith(b".so "):
        return None
    return data


def render_text(roff, macros="-man"):
    """The text a reader sees: groff's terminal rendering, no hyphenation, no
    overstriking."""
    args = ["groff", "-k", "-Tutf8", "-P-cbou", "-rHY=0", "-rLL=10i"] + ([macros] if macros else [])
    # Pages that switch hyphenation on themselves keep it off too.
    p = run(args, stdin=b".nh\n.rm hy\n" + roff)
    return p.stdout.decode("utf-8", "replace") if p.returncode == 0 else None


def paragraphs(text):
    out = []
    for block in re.split(r"\n\s*\n", text):
        lines = [l.strip() for l in block.splitlines() if l.strip()]
        if lines:
            out.append(" ".join(lines))
    return out


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# groff: man pages straight to PDF and through PostScript.
def groff_docs(out, pages):
    made = 0
    for path, roff in pages:
        name = os.path.basename(path).removesuffix(".gz").replace(".", "_")
        lang = path.split("/")[-3] if path.split("/")[-3] != "man" else "en"
        src = render_text(roff)
        if not src:
            continue
        base = f"{lang}_{name}"
        pdf = run(["groff", "-k", "-man", "-Tpdf"], stdin=roff)
        if pdf.returncode == 0 and pdf.stdout.startswith(b"%PDF"):
            os.makedirs(f"{out}/groff-pdf", exist_ok=True)
            open(f"{out}/groff-pdf/{base}.pdf", "wb").write(pdf.stdout)
            write(f"{out}/groff-pdf/{base}.src.txt", src)
            made += 1
        ps = run(["groff", "-k", "-man", "-Tps"], stdin=roff)
        if ps.returncode == 0:
            conv = run(["ps2pdf", "-", "-"], stdin=ps.stdout)
            if conv.returncode == 0 and conv.stdout.startswith(b"%PDF"):
                os.makedirs(f"{out}/groff-ps2pdf", exist_ok=True)
                open(f"{out}/groff-ps2pdf/{base}.pdf", "wb").write(conv.stdout)
                write(f"{out}/groff-ps2pdf/{base}.src.txt", src)
    return made


# Greek and mathematics set in the standard Symbol font, and accents that
# groff builds by drawing one glyph over another.
GREEK = ["\\[*d]\\[*o]\\[*k]\\[*i]\\[*m]\\[*a]\\[*s]\\[ts]", "\\[*a]\\[*b]\\[*g]", "\\[*l]\\[*o]\\[*g]\\[*o]\\[*s]",
         "\\[*p]\\[*r]\\[*o]\\[*b]\\[*l]\\[*e]\\[*m]\\[*a]", "\\[*k]\\[*o]\\[*s]\\[*m]\\[*o]\\[*s]",
         "\\[*W]\\[*m]\\[*e]\\[*g]\\[*a]", "\\[*D]\\[*e]\\[*l]\\[*t]\\[*a]"]
ACCENTED = ["by\\['c]", "\\['z]r\\['o]d\\[/l]o", "pi\\[u0119]\\['c]", "\\[vs]koda", "\\[vc]esky", "\\[:a]rger",
            "\\[u0151]r\\[u0171]", "\\['n]iema", "\\[vz]\\['u]rek", "Dvo\\[vr]\\['a]k"]


def symbol_docs(out, words, rng, count):
    os.makedirs(f"{out}/groff-pdf", exist_ok=True)
    os.makedirs(f"{out}/groff-ps2pdf", exist_ok=True)
    for i in range(count):
        body = [".TH SYMBOLS 7", ".SH NAME", f"symbols{i} \\- mixed scripts"]
        for _ in range(12):
            line = []
            for _ in range(14):
                r = rng.random()
                line.append(rng.choice(GREEK) if r < 0.2 else rng.choice(ACCENTED) if r < 0.35 else rng.choice(words))
            body.append(".PP")
            body.append(" ".join(line))
        roff = ("\n".join(body) + "\n").encode()
        src = render_text(roff)
        pdf = run(["groff", "-k", "-man", "-Tpdf"], stdin=roff).stdout
        open(f"{out}/groff-pdf/symbols{i}.pdf", "wb").write(pdf)
        write(f"{out}/groff-pdf/symbols{i}.src.txt", src)
        ps = run(["groff", "-k", "-man", "-Tps"], stdin=roff).stdout
        open(f"{out}/groff-ps2pdf/symbols{i}.pdf", "wb").write(run(["ps2pdf", "-", "-"], stdin=ps).stdout)
        write(f"{out}/groff-ps2pdf/symbols{i}.src.txt", src)


LANG_TAG = {"": ("en", "US"), "de": ("de", "DE"), "fr": ("fr", "FR"), "pl": ("pl", "PL"), "es": ("es", "ES"),
            "it": ("it", "IT"), "nl": ("nl", "NL"), "sv": ("sv", "SE"), "ru": ("ru", "RU"), "uk": ("uk", "UA")}


# LibreOffice: flat ODT in several layouts, converted to PDF and DOCX.
def fodt(paras, lang, layout, rng):
    language, country = LANG_TAG.get(lang, ("en", "US"))
    styles = f"""<office:automatic-styles>
 <style:style style:name="P1" style:family="paragraph"><style:paragraph-properties fo:text-align="justify"/>
  <style:text-properties fo:language="{language}" fo:country="{country}" fo:hyphenate="true"
   fo:hyphenation-remain-char-count="2" fo:hyphenation-push-char-count="2"/></style:style>
 <style:style style:name="H" style:family="paragraph"><style:text-properties fo:font-size="16pt" fo:font-weight="bold"
   fo:language="{language}" fo:country="{country}"/></style:style>
 <style:style style:name="Sect2" style:family="section"><style:section-properties>
  <style:columns fo:column-count="2" fo:column-gap="0.8cm"/></style:section-properties></style:style>
 <style:style style:name="Side" style:family="graphic"><style:graphic-properties style:wrap="parallel"
   style:horizontal-pos="right" style:horizontal-rel="paragraph" fo:border="0.5pt solid #000000"/></style:style>
 <style:style style:name="T1" style:family="table"><style:table-properties style:width="16cm" table:align="margins"/></style:style>
</office:automatic-styles>"""
    body = []
    src = []
    title = " ".join(paras[0].split()[:6])
    body.append(f'<text:h text:style-name="H" text:outline-level="1">{escape(title)}</text:h>')
    src.append(title)
    rest = paras[1:]

    def para(text, note=None):
        note_xml = ""
        if note:
            note_xml = (f'<text:note text:note-class="footnote"><text:note-citation>1</text:note-citation>'
                        f'<text:note-body><text:p>{escape(note)}</text:p></text:note-body></text:note>')
        return f'<text:p text:style-name="P1">{escape(text)}{note_xml}</text:p>'

    if layout == "columns":
        body.append('<text:section text:style-name="Sect2" text:name="S1">')
        for p in rest:
            body.append(para(p))
            src.append(p)
        body.append("</text:section>")
    elif layout == "footnotes":
        for i, p in enumerate(rest):
            note = rest[-1 - i] if i % 3 == 1 and len(rest) > 3 else None
            body.append(para(p, note))
            src.append(p)
            if note:
                src.append(note)
    elif layout == "table":
        words = " ".join(rest).split()
        body.append(para(rest[0]))
        src.append(rest[0])
        body.append('<table:table table:name="T" table:style-name="T1"><table:table-column table:number-columns-repeated="3"/>')
        for r in range(12):
            cells = [" ".join(words[(r * 3 + c) * 3:(r * 3 + c) * 3 + 3]) or "-" for c in range(3)]
            if r % 4 == 3:
                cells[2] = cells[1]  # equal values in a row are real text
            body.append("<table:table-row>" + "".join(
                f'<table:table-cell office:value-type="string"><text:p>{escape(c)}</text:p></table:table-cell>'
                for c in cells) + "</table:table-row>")
            src.append(" ".join(cells))
        body.append("</table:table>")
        for p in rest[1:]:
            body.append(para(p))
            src.append(p)
    elif layout == "sidebar":
        side = rest[0] if rest else title
        body.append(f'<text:p text:style-name="P1"><draw:frame draw:style-name="Side" draw:name="F1" '
                    f'text:anchor-type="paragraph" svg:width="5cm"><draw:text-box>'
                    f'<text:p>{escape(side)}</text:p></draw:text-box></draw:frame>{escape(rest[1] if len(rest) > 1 else "")}</text:p>')
        src.append(side)
        if len(rest) > 1:
            src.append(rest[1])
        for p in rest[2:]:
            body.append(para(p))
            src.append(p)
    else:
        for p in rest:
            body.append(para(p))
            src.append(p)
    doc = f"""<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
{styles}
<office:body><office:text>
{chr(10).join(body)}
</office:text></office:body></office:document>"""
    return doc, "\n".join(src) + "\n"


def soffice_convert(files, target, outdir):
    profile = tempfile.mkdtemp(prefix="lo-profile-")
    try:
        for i in range(0, len(files), 20):
            run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", target,
                 "--outdir", outdir] + files[i:i + 20], timeout=600)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def libreoffice_docs(out, texts, rng, count):
    pdf_dir, docx_dir = f"{out}/libreoffice", f"{out}/docx-libreoffice"
    os.makedirs(pdf_dir, exist_ok=True)
    os.makedirs(docx_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="lo-src-")
    layouts = ["plain", "columns", "footnotes", "table", "sidebar"]
    made = []
    for i, (lang, paras) in enumerate(texts[:count]):
        layout = layouts[i % len(layouts)]
        name = f"{lang or 'en'}_{layout}_{i}"
        doc, src = fodt(paras[:40], lang, layout, rng)
        write(f"{work}/{name}.fodt", doc)
        write(f"{pdf_dir}/{name}.src.txt", src)
        write(f"{docx_dir}/{name}.src.txt", src)
        made.append(f"{work}/{name}.fodt")
    # Plain text and HTML through Writer's own import filters.
    for i, (lang, paras) in enumerate(texts[count:count + count // 4]):
        name = f"{lang or 'en'}_import_{i}"
        ext = "txt" if i % 2 == 0 else "html"
        if ext == "txt":
            write(f"{work}/{name}.txt", "\n\n".join(paras[:30]) + "\n")
        else:
            write(f"{work}/{name}.html", "<html><body>" + "".join(f"<p>{html.escape(p)}</p>" for p in paras[:30]) +
                  "</body></html>")
        write(f"{pdf_dir}/{name}.src.txt", "\n".join(paras[:30]) + "\n")
        made.append(f"{work}/{name}.{ext}")
    soffice_convert(made, "pdf", pdf_dir)
    soffice_convert([m for m in made if m.endswith(".fodt")], "docx:MS Word 2007 XML", docx_dir)
    shutil.rmtree(work, ignore_errors=True)


# Chromium: HTML pages with the layouts browsers print.
CSS_VARIANTS = {
    "plain": "body{font-family:'DejaVu Serif';font-size:11pt}",
    "columns": "body{font-family:'Liberation Serif';font-size:10.5pt} main{column-count:2;column-gap:2em;text-align:justify}",
    "webfont": "@font-face{font-family:Lib;src:url('file:///usr/share/fonts/opentype/linux-libertine/LinLibertine_R.otf')}"
               "body{font-family:Lib,serif;font-size:12pt;font-variant-ligatures:common-ligatures discretionary-ligatures}",
    "spaced": "body{font-family:'Liberation Sans';font-size:11pt} h1,h2{letter-spacing:0.4em;text-transform:uppercase}"
              " p.s{letter-spacing:0.12em}",
    "shadow": "body{font-family:'DejaVu Sans';font-size:11pt} h1,h2{text-shadow:2px 2px 0 #999}",
    "sidebar": "body{font-family:'Noto Serif';font-size:11pt} aside{float:right;width:30%;margin-left:1em;"
               "border:1px solid #000;font-size:9pt} table td{border:1px solid #444;padding:2px}",
}


def chromium_page(variant, paras, rng):
    title = " ".join(paras[0].split()[:5])
    parts = [f"<h1>{html.escape(title)}</h1>"]
    src = [title]
    body = paras[1:]
    if variant == "sidebar" and body:
        parts.append(f"<aside>{html.escape(body[0])}</aside>")
        src.append(body[0])
        body = body[1:]
    for j, p in enumerate(body):
        if j % 6 == 5:
            head = " ".join(p.split()[:3])
            parts.append(f"<h2>{html.escape(head)}</h2>")
            src.append(head)
        cls = ' class="s"' if variant == "spaced" and j % 4 == 1 else ""
        parts.append(f"<p{cls}>{html.escape(p)}</p>")
        src.append(p)
        if variant == "sidebar" and j == 3:
            words = p.split()
            rows = ["<tr>" + "".join(f"<td>{html.escape(w)}</td>" for w in words[k:k + 4]) + "</tr>"
                    for k in range(0, min(len(words), 24), 4)]
            parts.append("<table>" + "".join(rows) + "</table>")
            src.extend(" ".join(words[k:k + 4]) for k in range(0, min(len(words), 24), 4))
    lang = "en"
    page = (f"<!doctype html><html lang={lang}><head><meta charset=utf-8><style>{CSS_VARIANTS[variant]}</style>"
            f"</head><body><main>{''.join(parts)}</main></body></html>")
    return page, "\n".join(src) + "\n"


def chromium_docs(out, texts, rng, count):
    folder = f"{out}/chromium"
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix="chromium-src-")
    variants = list(CSS_VARIANTS)
    jobs = []
    for i, (lang, paras) in enumerate(texts[:count]):
        variant = variants[i % len(variants)]
        name = f"{lang or 'en'}_{variant}_{i}"
        page, src = chromium_page(variant, paras[:30], rng)
        write(f"{work}/{name}.html", page)
        write(f"{folder}/{name}.src.txt", src)
        jobs.append(name)

    def one(name):
        profile = tempfile.mkdtemp(prefix="chromium-profile-")
        try:
            run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                 "--no-pdf-header-footer", f"--print-to-pdf={folder}/{name}.pdf", f"file://{work}/{name}.html"],
                timeout=120)
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(one, jobs))
    shutil.rmtree(work, ignore_errors=True)


# cairo: SVG charts with rotated and letter-spaced labels; pango's layout of text.
def svg_doc(words, rng):
    items, src = [], []
    title = " ".join(rng.sample(words, 4))
    items.append(f'<text x="300" y="40" font-size="22" text-anchor="middle" font-family="DejaVu Sans">{escape(title)}</text>')
    src.append(title)
    spaced = " ".join(rng.sample(words, 2)).upper()
    items.append(f'<text x="300" y="75" font-size="14" letter-spacing="4" text-anchor="middle" '
                 f'font-family="Liberation Sans">{escape(spaced)}</text>')
    src.append(spaced)
    ylabel = " ".join(rng.sample(words, 3))
    items.append(f'<text transform="translate(40,400) rotate(-90)" font-size="14" font-family="DejaVu Sans">'
                 f'{escape(ylabel)}</text>')
    src.append(ylabel)
    for k in range(8):
        x = 90 + k * 60
        h = rng.randint(40, 300)
        items.append(f'<rect x="{x}" y="{560 - h}" width="40" height="{h}" fill="#88a"/>')
        label = rng.choice(words)
        # Rotated axis labels, close to each other and to the axis title.
        items.append(f'<text transform="translate({x + 20},580) rotate(45)" font-size="12" '
                     f'font-family="Liberation Serif">{escape(label)}</text>')
        src.append(label)
    for k in range(6):
        line = " ".join(rng.sample(words, 7))
        items.append(f'<text x="80" y="{680 + k * 20}" font-size="13" font-family="DejaVu Serif">{escape(line)}</text>')
        src.append(line)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="600" height="820">{"".join(items)}</svg>',
            "\n".join(src) + "\n")


def cairo_docs(out, texts, words_by_lang, rng, count):
    folder = f"{out}/cairo"
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix="cairo-src-")
    langs = sorted(words_by_lang)
    for i in range(count):
        words = words_by_lang[langs[i % len(langs)]]
        svg, src = svg_doc(words, rng)
        write(f"{work}/chart{i}.svg", svg)
        p = run(["rsvg-convert", "-f", "pdf", "-o", f"{folder}/svg_chart{i}.pdf", f"{work}/chart{i}.svg"])
        if p.returncode == 0:
            write(f"{folder}/svg_chart{i}.src.txt", src)
    for i, (lang, paras) in enumerate(texts[:count]):
        text = "\n\n".join(paras[:12])
        write(f"{work}/pango{i}.txt", text)
        name = f"pango_{lang or 'en'}_{i}"
        font = ["DejaVu Serif 10", "Noto Sans 10", "Liberation Serif 11"][i % 3]
        p = run(["pango-view", "--no-display", "-q", f"--font={font}", "--width=450", "--wrap=word",
                 "--justify" if i % 2 else "--align=left", f"--output={folder}/{name}.pdf", f"{work}/pango{i}.txt"])
        if p.returncode == 0:
            write(f"{folder}/{name}.src.txt", text + "\n")
    shutil.rmtree(work, ignore_errors=True)


# DOCX: pandoc's writer and python-docx with text boxes and special hyphens.
def pandoc_docs(out, texts, count):
    folder = f"{out}/docx-pandoc"
    os.makedirs(folder, exist_ok=True)
    for i, (lang, paras) in enumerate(texts[:count]):
        name = f"{lang or 'en'}_{i}"
        md = [f"# {paras[0]}"]
        for j, p in enumerate(paras[1:30]):
            md.append(f"- {p}" if j % 7 == 3 else p)
        text = "\n\n".join(md) + "\n"
        p = run(["pandoc", "-f", "markdown", "-t", "docx", "-o", f"{folder}/{name}.docx"], stdin=text.encode())
        if p.returncode == 0:
            write(f"{folder}/{name}.src.txt", "\n".join(paras[:30]) + "\n")


W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def python_docx_docs(out, texts, rng, count):
    import docx
    from docx.oxml import parse_xml
    folder = f"{out}/docx-python-docx"
    os.makedirs(folder, exist_ok=True)
    for i, (lang, paras) in enumerate(texts[:count]):
        d = docx.Document()
        src = []
        d.add_heading(paras[0][:60], 1)
        src.append(paras[0][:60])
        for j, p in enumerate(paras[1:25]):
            words = p.split()
            if j % 5 == 2 and len(words) > 4:
                # A compound joined by a non-breaking hyphen and a word with a
                # soft hyphen, as Word writes them.
                para = d.add_paragraph(" ".join(words[:2]) + " ")
                run_ = para.add_run("e")
                run_._r.append(parse_xml(f'<w:noBreakHyphen xmlns:w="{W}"/>'))
                run_._r.append(parse_xml(f'<w:t xmlns:w="{W}" xml:space="preserve">mail 555</w:t>'))
                run_._r.append(parse_xml(f'<w:noBreakHyphen xmlns:w="{W}"/>'))
                run_._r.append(parse_xml(f'<w:t xmlns:w="{W}" xml:space="preserve">1234 infor</w:t>'))
                run_._r.append(parse_xml(f'<w:softHyphen xmlns:w="{W}"/>'))
                run_._r.append(parse_xml(f'<w:t xmlns:w="{W}" xml:space="preserve">mation </w:t>'))
                para.add_run(" ".join(words[2:]))
                src.append(" ".join(words[:2]) + " e-mail 555-1234 information " + " ".join(words[2:]))
            elif j % 5 == 4:
                # A text box anchored in the paragraph, with a nested table.
                box = " ".join(rng.sample(words, min(5, len(words))))
                para = d.add_paragraph(" ".join(words[:len(words) // 2]) + " ")
                para._p.append(parse_xml(
                    f'<w:r xmlns:w="{W}" xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" '
                    f'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
                    f'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><w:drawing><wp:anchor>'
                    f'<a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent>'
                    f'<w:p><w:r><w:t>{escape(box)}</w:t></w:r></w:p>'
                    f'<w:tbl><w:tr><w:tc><w:p><w:r><w:t>{escape(words[0])}</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
                    f'</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>'))
                para.add_run(" ".join(words[len(words) // 2:]))
                src.append(" ".join(words[:len(words) // 2]) + " " + " ".join(words[len(words) // 2:]))
                src.append(box)
                src.append(words[0])
            elif j % 5 == 1:
                table = d.add_table(rows=2, cols=3)
                cells = [" ".join(words[k:k + 2]) for k in range(0, 12, 2)]
                for k, cell in enumerate(table._cells):
                    cell.text = cells[k] if k < len(cells) else ""
                    src.append(cell.text)
            else:
                para = d.add_paragraph()
                for k in range(0, len(words), 5):
                    r = para.add_run(" ".join(words[k:k + 5]) + " ")
                    r.bold = k % 10 == 5
                    if k % 15 == 10:
                        r.add_tab()
                src.append(p)
        d.save(f"{folder}/{lang or 'en'}_{i}.docx")
        write(f"{folder}/{lang or 'en'}_{i}.src.txt", "\n".join(src) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--per-producer", type=int, default=30)
    args = ap.parse_args()
    n = args.per_producer
    rng = random.Random(17)
    os.makedirs(args.out, exist_ok=True)

    pages = []
    for lang in LATIN_LANGS:
        for path in man_pages(lang, n // len(LATIN_LANGS) + 2, rng):
            roff = man_source(path)
            if roff:
                pages.append((path, roff))
    print(f"groff: {len(pages)} man pages", file=sys.stderr)
    groff_docs(args.out, pages[:n])

    texts = []
    words_by_lang = {}
    for lang in ALL_LANGS:
        for path in man_pages(lang, n // 2, rng):
            roff = man_source(path)
            text = render_text(roff) if roff else None
            if not text:
                continue
            paras = [p for p in paragraphs(text) if len(p) > 2]
            if len(paras) >= 8:
                texts.append((lang, paras))
                words_by_lang.setdefault(lang, []).extend(w for w in " ".join(paras).split() if w.isalpha())
    rng.shuffle(texts)
    print(f"paragraph sources: {len(texts)}", file=sys.stderr)
    symbol_docs(args.out, words_by_lang[""], rng, max(3, n // 6))
    libreoffice_docs(args.out, texts, rng, n)
    chromium_docs(args.out, texts[n:], rng, n)
    cairo_docs(args.out, texts[2 * n:], words_by_lang, rng, max(1, n // 2))
    pandoc_docs(args.out, texts, n)
    python_docx_docs(args.out, texts[n // 2:], rng, n)
    for producer in sorted(os.listdir(args.out)):
        docs = [f for f in os.listdir(os.path.join(args.out, producer)) if f.endswith((".pdf", ".docx"))]
        print(f"{producer}: {len(docs)} documents", file=sys.stderr)


if __name__ == "__main__":
    main()
