#!/usr/bin/env bash
# Makes the office fixtures with a value in each place a document keeps text:
# split by formatting, in a link, in a cell's value, in a formula, in a sheet
# name, on a slide. Each is written by LibreOffice as open document and open
# XML. Run by hand (needs LibreOffice and python3); the results are committed.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

ns='xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:xlink="http://www.w3.org/1999/xlink"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"'
bold='<office:automatic-styles><style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>'

# Text: half of a card number in bold, an IBAN after a tab with its middle in
# bold, and an address only in a link's target.
cat >"$work/runs.fodt" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 $bold
 <office:body><office:text>
  <text:p>Card <text:span text:style-name="T1">4111 1111</text:span> 1111 1111 expires soon.</text:p>
  <text:p>IBAN<text:tab/>TR33 0006 <text:span text:style-name="T1">1005 1978</text:span> 6457 8413 26</text:p>
  <text:p>Questions: <text:a xlink:type="simple" xlink:href="mailto:jane.doe@example.com">write to us</text:a>.</text:p>
 </office:text></office:body>
</office:document>
XML

# A sheet named with an address, a text cell with a card half in bold, and a
# link whose target is an address.
cat >"$work/cells.fods" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 $bold
 <office:body><office:spreadsheet>
  <table:table table:name="boss@example.org">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Card <text:span text:style-name="T1">4111 1111</text:span> 1111 1111</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p><text:a xlink:type="simple" xlink:href="mailto:jane.doe@example.com">mail</text:a></text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
XML

# A number cell holding an identity number: a marker cannot go there.
cat >"$work/number.fods" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="Sheet1">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>TCKN</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="12345678950"><text:p>12345678950</text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
XML

# A formula that puts an address together: the value is only computed.
cat >"$work/formula.fods" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="Sheet1">
   <table:table-row>
    <table:table-cell table:formula="of:=CONCATENATE(&quot;jane.doe@&quot;;&quot;example.com&quot;)" office:value-type="string" office:string-value="jane.doe@example.com"><text:p>jane.doe@example.com</text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
XML

# A slide line with a card half in bold.
cat >"$work/slide-runs.fodp" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<office:document $ns office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 $bold
 <office:body><office:presentation>
  <draw:page draw:name="page1">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="6cm">
    <draw:text-box><text:p>Pay with <text:span text:style-name="T1">4111 1111</text:span> 1111 1111</text:p></draw:text-box>
   </draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
XML

conv() { soffice --headless --convert-to "$1" --outdir "$work" "$work/$2" >/dev/null 2>&1; cp "$work/${2%.*}.${1%%:*}" .; }
conv odt runs.fodt;   conv docx runs.fodt
conv ods cells.fods;  conv xlsx cells.fods
conv ods number.fods; conv xlsx number.fods
conv ods formula.fods; conv xlsx formula.fods
conv odp slide-runs.fodp; conv pptx slide-runs.fodp

# A document inside a zip, as people send a folder.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("nested.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write("runs.docx", "folder/runs.docx")
    z.writestr("folder/readme.txt", "See the attached document.\n")
PY
