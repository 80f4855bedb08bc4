#!/usr/bin/env bash
# Makes the reader's and masker's fixtures with the programs that write such
# files for real. Run by hand (needs LibreOffice, ghostscript, qpdf and
# python3); the results are committed so the tests need none of them.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ns='xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"'

# A letter with an address in its body and another in its page header.
cat >"$work/letter.fodt" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"/><style:header-style/></style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:header><text:p>Header contact boss@example.org</text:p></style:header>
  </style:master-page>
 </office:master-styles>
 <office:body><office:text>
  <text:p>Dear team,</text:p>
  <text:p>Contact jane.doe@example.com for the report.</text:p>
  <text:p>Nothing else here.</text:p>
 </office:text></office:body>
</office:document>
XML

# The same without the header.
cat >"$work/memo.fodt" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:p>Memo for jane.doe@example.com about the budget.</text:p>
 </office:text></office:body>
</office:document>
XML

cat >"$work/slides.fodp" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="page1">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="6cm">
    <draw:text-box><text:p>Quarterly review</text:p><text:p>Write to jane.doe@example.com</text:p></draw:text-box>
   </draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
XML

printf 'Name,Email,Amount\nJane,jane.doe@example.com,42\nBob,Nothing,7\n' >"$work/sheet.csv"

soffice --headless --convert-to docx --outdir "$work" "$work/letter.fodt" >/dev/null
soffice --headless --convert-to odt --outdir "$work" "$work/letter.fodt" >/dev/null
soffice --headless --convert-to rtf --outdir "$work" "$work/letter.fodt" >/dev/null
soffice --headless --convert-to odt --outdir "$work" "$work/memo.fodt" >/dev/null
soffice --headless --convert-to pptx --outdir "$work" "$work/slides.fodp" >/dev/null
soffice --headless --convert-to xlsx --outdir "$work" "$work/sheet.csv" >/dev/null
cp "$work/letter.docx" "$work/letter.odt" "$work/letter.rtf" "$work/memo.odt" "$work/slides.pptx" "$work/sheet.xlsx" .

# PDFs: text drawn with literal strings, compressed and not; an encrypted copy;
# a page holding only a picture, without the information dictionary (whose
# strings would be read) and stored uncompressed (compressed bytes can hold
# parentheses that read as strings).
cat >"$work/letter.ps" <<'PS'
%!PS
/Courier findfont 12 scalefont setfont
72 720 moveto (Dear team,) show
72 700 moveto (Contact jane.doe@example.com for the report.) show
showpage
PS
cat >"$work/scan.ps" <<'PS'
%!PS
72 500 translate 144 144 scale
8 8 8 [8 0 0 -8 0 8] {<00ff00ff00ff00ffff00ff00ff00ff00>} image
showpage
PS
gs -q -sDEVICE=pdfwrite -o letter-flate.pdf "$work/letter.ps"
gs -q -sDEVICE=pdfwrite -dCompressPages=false -dCompressFonts=false -dCompressStreams=false -o "$work/plain.pdf" "$work/letter.ps"
qpdf --stream-data=uncompress --object-streams=disable "$work/plain.pdf" letter-plain.pdf
qpdf --encrypt user owner 256 -- letter-flate.pdf letter-encrypted.pdf
gs -q -sDEVICE=pdfwrite -o "$work/scan.pdf" "$work/scan.ps"
qpdf --empty --pages "$work/scan.pdf" -- "$work/bare.pdf"
qpdf --stream-data=uncompress "$work/bare.pdf" scan.pdf

# Archives.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("archive.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/", "")
    z.writestr("docs/notes.txt", "Reach me at jane.doe@example.com\n")
    z.writestr("docs/photo.png", b"\x89PNG\r\n\x1a\n" + bytes(32))
    z.writestr("data.csv", "id,value\n1,alpha\n")
with zipfile.ZipFile("media.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.png", b"\x89PNG\r\n\x1a\n" + bytes(32))
    z.writestr("b.mp4", bytes(64))
PY
