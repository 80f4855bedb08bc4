#!/usr/bin/env bash
# Makes the PDF fixtures written the way people's programs write them: an
# office suite and a browser draw their words in embedded fonts (hexadecimal
# strings), and a scanner's PDF is pages of JPEG pictures. Run by hand (needs
# LibreOffice, Chromium, ImageMagick and ghostscript); the results are
# committed so the tests need none of them.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

printf 'Payment details\nIBAN TR33 0006 1005 1978 6457 8413 26\nCard 4111 1111 1111 1111\n' >"$work/notes.txt"
soffice --headless --convert-to pdf --outdir "$work" "$work/notes.txt" >/dev/null 2>&1
cp "$work/notes.pdf" notes-soffice.pdf

cat >"$work/page.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>Payment</title></head><body>
<h1>Payment details</h1><p>IBAN TR33 0006 1005 1978 6457 8413 26</p><p>Card 4111 1111 1111 1111</p>
</body></html>
HTML
chromium --headless --no-sandbox --disable-gpu --no-first-run --no-pdf-header-footer \
  --user-data-dir="$work/chromium" --print-to-pdf="$work/page.pdf" "file://$work/page.html" >/dev/null 2>&1
cp "$work/page.pdf" page-chromium.pdf

# A picture of the same words, JPEG-compressed, as the only thing on its page.
/usr/bin/convert -size 600x120 xc:white -pointsize 24 \
  -draw "text 10,60 'IBAN TR33 0006 1005 1978 6457 8413 26'" -quality 60 "jpg:$work/scan.jpg"
lib="$(dirname "$(ls /usr/share/ghostscript/*/lib/viewjpeg.ps | head -1)")"
gs -q -sDEVICE=pdfwrite --permit-file-read="$work/" -o scan-jpeg.pdf "$lib/viewjpeg.ps" \
  -c "($work/scan.jpg) << /PageSize 2 index viewJPEGgetsize 2 array astore >> setpagedevice viewJPEG"

# A short text whose font subset leaves the walk of literal strings with only
# the "Adobe" and "UCS" of the character map (a few in a hundred short
# LibreOffice PDFs come out so); its words are read only by the outside reader.
printf 'Card: bob@example.com\nCard: 5425 5075 2917 0342\nCard: jane.doe@northwind-traders.com\n' >"$work/claim.txt"
soffice --headless --convert-to pdf --outdir "$work" "$work/claim.txt" >/dev/null 2>&1
cp "$work/claim.pdf" claim-soffice.pdf

# ghostscript with an embedded font: the words are literal strings, followed
# in the walk by the font program's bytes.
cat >"$work/card.ps" <<'PS'
%!PS
/DejaVuSans findfont 12 scalefont setfont
72 720 moveto (Customer card 4539 1488 0343 6467) show
showpage
PS
gs -q -sDEVICE=pdfwrite -o card-gs-font.pdf "$work/card.ps"
