#!/usr/bin/env bash
# A check run by hand where LibreOffice is installed: masks the office
# fixtures with qvdoc, has LibreOffice open each result and convert it, and
# fails when a found address survives or a document does not open.
#   usage: check-reopen.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
qvdoc="$build/tools/qvdoc"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

check() {  # fixture, format to convert to, file whose text is searched
  local src="$1" to="$2"
  local base="${src%.*}" ext="${src##*.}"
  "$qvdoc" mask "$here/$src" "$work/$base-masked.$ext" | grep -q '"changed":true' || { echo "FAIL $src: not masked"; exit 1; }
  soffice --headless --convert-to "$to" --outdir "$work" "$work/$base-masked.$ext" >/dev/null 2>&1
  local out="$work/$base-masked.${to%%:*}"
  [ -s "$out" ] || { echo "FAIL $src: LibreOffice did not open the masked copy"; exit 1; }
  if [ "${to%%:*}" = odp ]; then text="$(unzip -p "$out" content.xml)"; else text="$(cat "$out")"; fi
  if grep -q '@example\.' <<<"$text"; then echo "FAIL $src: a value survived"; exit 1; fi
  grep -q 'REDACTED:' <<<"$text" || { echo "FAIL $src: no marker in the reopened copy"; exit 1; }
  echo "ok $src"
}

check letter.docx txt:Text
check sheet.xlsx csv
check slides.pptx odp
check memo.odt txt:Text
