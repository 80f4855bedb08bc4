#!/bin/sh
# Screenshots of the pages people hand an assistant, drawn by Debian's
# Chromium, where values stand beside labels, neighbours and dates: a banking
# panel with the IBAN in a table, a checkout form with the card and address in
# grey input boxes, a mail client's header block, chat bubbles with a card
# before its expiry and IBANs beside a label and an identity number;
# at 1x and 2x, 11 px to 14 px, bold and italic. Each also as a JPEG at
# quality 65, slightly blurred, and scaled to 75% (ImageMagick). What plain
# tesseract reads on each picture as given is kept beside it as
# NAME.given.txt. Run from this folder; needs chromium, tesseract, ImageMagick
# and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg ./*.given.txt

IBAN="DE89 3704 0044 0532 0130 00"
CARD="4111 1111 1111 1111"
TCKN="10000000146"
MAIL="ayse.yilmaz@example.com"

shoot() { # html-file width height scale out.png
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor="$4" --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$5"
}

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

degrade() { # picture.png
  b=${1%.png}
  "$CONVERT" "$1" -quality 65 -strip "$b-q65.jpg"
  "$CONVERT" "$1" -blur 0x0.6 -strip "$b-blur.png"
  "$CONVERT" "$1" -resize 75% -strip "$b-75.png"
  for f in "$1" "$b-q65.jpg" "$b-blur.png" "$b-75.png"; do given "$f"; done
}

bank() { # font size weight style
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#f4f6f8;color:#1d2733;font:$4 $3 $2px '$1'}
.p{margin:16px;background:#fff;border:1px solid #d8dee4;border-radius:8px;padding:12px 16px}
h2{font-size:1.2em;margin:0 0 8px}table{border-collapse:collapse;width:100%}
td,th{border-bottom:1px solid #e3e7eb;padding:6px 10px;text-align:left}th{color:#5b6670;font-weight:normal}
</style><div class="p"><h2>Hesap bilgileri</h2>
<p>IBAN $IBAN</p>
<table><tr><th>Müşteri no</th><th>IBAN</th><th>Bakiye</th></tr>
<tr><td>$TCKN</td><td>$IBAN</td><td>7.654,32 EUR</td></tr></table></div>
HTML
}

checkout() { # font size weight style
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#202124;font:$4 $3 $2px '$1'}
.f{margin:16px;max-width:560px}label{display:block;margin:10px 0 4px;color:#3c4043}
.i{background:#f1f3f4;color:#5f6368;border:1px solid #dadce0;border-radius:4px;padding:8px 10px}
.row{display:flex;gap:12px}.row .i{flex:1}
</style><div class="f"><label>E-posta</label><div class="i">$MAIL</div>
<label>Kart numarası</label><div class="row"><div class="i" style="flex:3">$CARD</div><div class="i">12/28</div></div></div>
HTML
}

row() { # font size weight style: a statement line and a card line, in a chat bubble
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#1f1f1f;font:$4 $3 $2px '$1'}
.b{margin:12px 16px;background:#f0f2f5;border-radius:12px;padding:8px 12px;width:max-content}
</style><div class="b">Kart: $CARD SKT 12/28</div>
<div class="b">kart $CARD</div>
<div class="b">IBAN GB82 WEST 1234 5698 7654 32</div>
<div class="b">Alıcı $TCKN IBAN $IBAN</div>
HTML
}

mail() { # font size weight style
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#444;font:$4 $3 $2px '$1'}
.h{margin:16px;border-bottom:1px solid #ddd;padding-bottom:10px;line-height:1.6}.h b{color:#222}
.s{color:#777}
</style><div class="h"><div><b>Ayşe Yılmaz</b> <span class="s">&lt;$MAIL&gt;</span></div>
<div class="s">Kime: muhasebe@example.org</div><div class="s">Konu: Ödeme bilgileri</div></div>
<div style="margin:16px">Merhaba, kart $CARD ile ödeyebilirsiniz. IBAN $IBAN</div>
HTML
}

# kind|font|size|weight|style|scale, one a line; SPECS=... renders others.
# Three pictures of a wider run are kept here as that run made them, without
# their other copies (a run of this script removes them):
# bank|Nimbus_Sans|13|bold|normal|1 blurred, row|Liberation_Sans|13|bold|normal|1
# blurred, and mail|DejaVu_Sans|13|bold|normal|1 as drawn.
SPECS=${SPECS:-"bank|DejaVu_Sans|11|normal|normal|1
bank|Liberation_Sans|13|bold|normal|1
checkout|Nimbus_Sans|11|normal|italic|2
checkout|Noto_Sans|11|normal|italic|2
mail|Nimbus_Sans|11|normal|normal|1
mail|DejaVu_Sans|11|normal|italic|2
row|DejaVu_Sans|11|normal|italic|2
row|DejaVu_Sans|11|normal|normal|1
row|DejaVu_Sans|14|normal|normal|2
row|Noto_Sans|11|normal|normal|1
bank|Noto_Sans|11|normal|normal|1
bank|DejaVu_Sans|13|bold|normal|1
row|Nimbus_Sans|11|normal|normal|1
row|Liberation_Sans|11|normal|italic|2
row|Liberation_Sans|11|normal|normal|1
checkout|DejaVu_Sans|11|normal|normal|1
checkout|Nimbus_Sans|11|normal|normal|1
mail|Liberation_Sans|13|bold|normal|1
mail|Noto_Sans|11|normal|normal|1
row|Noto_Sans|13|bold|normal|1"}
for spec in $SPECS; do
  IFS='|' read -r kind font size weight style scale <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  "$kind" "$font" "$size" "$weight" "$style" >"$T/page.html"
  tag=$(echo "$font" | cut -d' ' -f1 | tr 'A-Z' 'a-z')
  out=$kind-$tag-$size-$weight-$style-${scale}x.png
  shoot "$T/page.html" 620 $((220 / scale * scale)) "$scale" "$out"
  degrade "$out"
done
