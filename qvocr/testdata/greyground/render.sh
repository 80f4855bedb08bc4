#!/bin/sh
# Screenshots drawn by Debian's Chromium of light boxes on mid-grey grounds and
# of lines a recogniser's layout reads as noise:
#   dialog125-*, dialog150-*: a white payment dialog over a page dimmed by a
#     half-black veil, at 125% and 150% display scale;
#   viewer-*: a white document page on a #808080 viewer ground;
#   checkout-*: an 800x600 checkout form, its fields grey text on #e9ecef, the
#     card behind a card symbol;
#   mail-*: a mail's header and body with a TR IBAN.
# What plain tesseract reads on each picture as given is kept beside it as
# NAME.given.txt. Run from this folder; needs chromium, tesseract, ImageMagick
# and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg ./*.given.txt

CARD="4111 1111 1111 1111"
IBAN="TR33 0006 1005 1978 6457 8413 26"
TCKN="10000000146"
MAIL="deniz.kaya@example.com"

shoot() { # html-file width height scale out.png
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor="$4" --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$5"
  tesseract "$5" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${5%.*}.given.txt" || :
}

# A shop's page behind a veil, with a white dialog holding the values.
dialog() { # font size
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#202124;font-family:'$1';font-size:$2px}
.nav{background:#1a73e8;color:#fff;padding:14px 24px;font-size:1.2em}
.grid{display:grid;grid-template-columns:repeat(4,1fr);gap:16px;padding:16px 24px}
.card{border:1px solid #dadce0;border-radius:8px;padding:12px;height:150px}
.pic{background:#e8eaed;height:80px;border-radius:4px;margin-bottom:8px}
.veil{position:fixed;inset:0;background:rgba(0,0,0,.5)}
.dlg{position:fixed;left:50%;top:50%;transform:translate(-50%,-50%);width:600px;background:#fff;
border-radius:8px;padding:28px 32px;box-shadow:0 4px 24px rgba(0,0,0,.4)}
h2{margin:0 0 16px;font-size:1.3em}.r{margin:14px 0}.k{color:#5f6368}
.b{margin-top:14px;background:#1a73e8;color:#fff;border-radius:4px;padding:9px;text-align:center}
</style><div class="nav">Mağaza &nbsp; Ürünler &nbsp; Kampanyalar &nbsp; Sepetim</div><div class="grid">
HTML
  for i in 1 2 3 4 5 6 7 8; do
    echo "<div class=\"card\"><div class=\"pic\"></div>Ürün $i<br>$((i * 149)),90 TL</div>"
  done
  cat <<HTML
</div><div class="veil"></div><div class="dlg"><h2>Ödemeyi onaylayın</h2>
<div class="r"><span class="k">Kart:</span> $CARD</div>
<div class="r"><span class="k">IBAN:</span> $IBAN</div>
<div class="r"><span class="k">T.C. kimlik no:</span> $TCKN</div>
<div class="r"><span class="k">E-posta:</span> $MAIL</div>
<div class="r"><span class="k">Tutar:</span> 1.249,00 TL</div>
<div class="r"><span class="k">Teslimat:</span> Bağdat Cad. No: 112, Kadıköy</div>
<div class="b">Onayla</div></div>
HTML
}

# A document page on a mid-grey viewer ground.
viewer() { # font size
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#808080;font-family:'$1';font-size:$2px}
.page{margin:24px auto;width:600px;min-height:900px;background:#fff;padding:36px 44px;box-sizing:border-box;color:#222;line-height:1.5}
h1{font-size:1.6em;margin:0 0 8px}
</style><div class="page"><h1>Sözleşme eki</h1>
<p>Taraflar arasında imzalanan hizmet sözleşmesinin ödeme koşulları aşağıdadır.
Ödemeler her ayın beşinde yapılır; gecikmede yasal faiz uygulanır.</p>
<p>Ödeme yapılacak hesap: IBAN $IBAN<br>Kart: $CARD<br>
Yetkili: Deniz Kaya, T.C. kimlik no $TCKN<br>İletişim: $MAIL</p>
<p>Bu ek sözleşmenin ayrılmaz parçasıdır ve iki nüsha olarak düzenlenmiştir.
Anlaşmazlıkta İstanbul mahkemeleri yetkilidir.</p></div>
HTML
}

checkout() { # font size text-colour
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#202124;font-family:'$1';font-size:$2px}
.top{border-bottom:1px solid #e0e0e0;padding:14px 24px;font-size:1.3em;font-weight:bold}
.f{padding:4px 24px;width:480px}
label{display:block;margin:12px 0 4px;color:#3c4043}
.i{background:#e9ecef;color:#$3;border:1px solid #ced4da;border-radius:4px;padding:8px 10px}
.row{display:flex;gap:12px}.row .i{flex:1}
.btn{margin-top:18px;background:#212529;color:#fff;border-radius:4px;padding:10px;text-align:center}
</style><div class="top">Ödeme</div><div class="f">
<label>Ad soyad</label><div class="i">Deniz Kaya</div>
<label>E-posta</label><div class="i">$MAIL</div>
<label>Kart numarası</label><div class="i">&#128179; $CARD</div>
<div class="row"><div class="i">12/28</div><div class="i">123</div></div>
<label>Adres</label><div class="i">Bağdat Cad. No: 112 D: 5, Kadıköy</div>
<div class="btn">Siparişi onayla</div></div>
HTML
}

mail() { # font size
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#202124;font-family:'$1';font-size:$2px}
.h{padding:16px 24px;border-bottom:1px solid #e0e0e0}.s{font-size:1.4em;margin-bottom:10px}
.m{color:#5f6368;margin:3px 0}.b{padding:16px 24px;line-height:1.5}
</style><div class="h"><div class="s">Fatura ödemesi hk.</div>
<div class="m">Kimden: Deniz Kaya &lt;$MAIL&gt;</div><div class="m">Kime: muhasebe@example.org</div>
<div class="m">Tarih: 12 Nisan 2026 14:32</div></div>
<div class="b">Merhaba,<br>Mart faturasının ödemesini aşağıdaki hesaba yapabilirsiniz:<br>
TR33 0006 1005 1978 6457 8413 26<br>Alıcı: Kuzey Yazılım Ltd. Şti.<br><br>Teşekkürler,<br>Deniz</div>
HTML
}

for spec in "Liberation_Sans|14|1.25" "DejaVu_Sans|13|1.25" "Noto_Sans|14|1.5" "Liberation_Serif|15|1.5"; do
  IFS='|' read -r font size scale <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  tag=$(echo "$font" | tr 'A-Z ' 'a-z-')
  dialog "$font" "$size" >"$T/page.html"
  shoot "$T/page.html" 1024 640 "$scale" "dialog$(echo "$scale" | awk '{print $1 * 100}')-$tag-$size.png"
done
for spec in "Liberation_Serif|14" "DejaVu_Sans|13"; do
  IFS='|' read -r font size <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  tag=$(echo "$font" | tr 'A-Z ' 'a-z-')
  viewer "$font" "$size" >"$T/page.html"
  shoot "$T/page.html" 1366 768 1 "viewer-$tag-$size.png"
done
for spec in "Liberation_Sans|13|6c757d" "Liberation_Sans|16|495057" "Liberation_Serif|16|495057" \
  "DejaVu_Sans|13|6c757d"; do
  IFS='|' read -r font size colour <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  tag=$(echo "$font" | tr 'A-Z ' 'a-z-')
  checkout "$font" "$size" "$colour" >"$T/page.html"
  shoot "$T/page.html" 800 600 1 "checkout-$tag-$size-$colour.png"
done
for spec in "DejaVu_Sans|13" "Liberation_Sans|14" "Noto_Sans|13"; do
  IFS='|' read -r font size <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  tag=$(echo "$font" | tr 'A-Z ' 'a-z-')
  mail "$font" "$size" >"$T/page.html"
  shoot "$T/page.html" 800 420 1 "mail-$tag-$size.png"
done
