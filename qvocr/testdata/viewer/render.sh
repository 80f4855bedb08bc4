#!/bin/sh
# Screenshots drawn by Debian's Chromium of two kinds of page: an invoice shown
# in a PDF viewer (a dark toolbar over a dark grey ground, the light page in
# the middle taking under half of the window), and an 800x600 checkout form
# with the card, its expiry and the address in grey input boxes. Some also as
# a JPEG at quality 65, scaled to 80% or slightly blurred (ImageMagick). What
# plain tesseract reads on each picture as given is kept beside it as
# NAME.given.txt. Run from this folder; needs chromium, tesseract, ImageMagick
# and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg ./*.given.txt

IBAN="TR33 0006 1005 1978 6457 8413 26"
CARD="5555 5555 5555 4444"
MAIL="deniz.kaya@example.com"

shoot() { # html-file width height out.png
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$4"
}

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

degrade() { # picture.png kinds...
  b=${1%.png}
  f=$1
  shift
  given "$f"
  for k in "$@"; do
    case $k in
      q65) "$CONVERT" "$f" -quality 65 -strip "$b-q65.jpg" && given "$b-q65.jpg" ;;
      80) "$CONVERT" "$f" -resize 80% -strip "$b-80.png" && given "$b-80.png" ;;
      blur) "$CONVERT" "$f" -blur 0x0.6 -strip "$b-blur.png" && given "$b-blur.png" ;;
    esac
  done
}

viewer() { # font size page-colour page-width
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#525659;font-family:'Roboto','Liberation Sans',sans-serif}
.bar{height:56px;background:#323639;color:#f1f1f1;display:flex;align-items:center;padding:0 16px;font-size:14px;
box-shadow:0 2px 4px rgba(0,0,0,.4)}
.bar .n{flex:1}.bar .c{flex:1;text-align:center}.bar .r{flex:1;text-align:right}
.box{display:inline-block;background:#191b1c;padding:2px 8px;margin:0 6px}
.page{margin:14px auto;width:$4px;background:$3;box-shadow:0 0 6px rgba(0,0,0,.6);padding:40px 48px;
box-sizing:border-box;font-family:'$1';font-size:$2px;color:#222;line-height:1.45}
h1{font-size:1.7em;margin:0 0 4px}.m{color:#555}table{width:100%;border-collapse:collapse;margin:18px 0}
td,th{border-bottom:1px solid #ccc;padding:5px 4px;text-align:left}td.a,th.a{text-align:right}
.pay{margin-top:18px;border-top:2px solid #333;padding-top:8px}
</style>
<div class="bar"><span class="n">&#9776;&nbsp;&nbsp; fatura-2026-0412.pdf</span>
<span class="c"><span class="box">1</span>/ 2 &nbsp;&nbsp;|&nbsp;&nbsp; &minus; <span class="box">100%</span> +</span>
<span class="r">&#8635; &nbsp; &#11015; &nbsp; &#9113; &nbsp; &#8942;</span></div>
<div class="page"><h1>FATURA</h1><div class="m">Fatura no: 2026-0412 &nbsp; Tarih: 12.04.2026</div>
<p>Kuzey Yazılım Ltd. Şti.<br>Atatürk Cad. No: 41, 34710 Kadıköy / İstanbul<br>Vergi dairesi: Kadıköy</p>
<table><tr><th>Açıklama</th><th class="a">Adet</th><th class="a">Tutar</th></tr>
<tr><td>Yazılım bakım hizmeti, Mart 2026</td><td class="a">1</td><td class="a">12.400,00 TL</td></tr>
<tr><td>Bulut sunucu kiralama</td><td class="a">3</td><td class="a">4.350,00 TL</td></tr>
<tr><td>Teknik destek (saat)</td><td class="a">6</td><td class="a">3.600,00 TL</td></tr>
<tr><td>KDV %20</td><td class="a"></td><td class="a">4.070,00 TL</td></tr>
<tr><th>Toplam</th><th></th><th class="a">24.420,00 TL</th></tr></table>
<div class="pay">Ödeme bilgileri<br>Banka: Ziraat Bankası, Kadıköy şubesi<br>IBAN $IBAN<br>
Açıklama kısmına fatura numarasını yazınız. Ödeme vadesi 30 gündür.</div>
<p class="m">Bu belge elektronik ortamda oluşturulmuştur. Sorularınız için muhasebe birimimize yazabilirsiniz.</p></div>
HTML
}

checkout() { # font size
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#202124;font-family:'$1';font-size:$2px}
.top{border-bottom:1px solid #e0e0e0;padding:14px 24px;font-size:1.3em;font-weight:bold}
.wrap{display:flex;gap:28px;padding:8px 24px}.f{flex:3}.s{flex:2;background:#f8f9fa;border-radius:8px;padding:12px 16px;margin-top:12px}
label{display:block;margin:12px 0 4px;color:#3c4043}
.i{background:#f1f3f4;color:#5f6368;border:1px solid #dadce0;border-radius:4px;padding:8px 10px}
.row{display:flex;gap:12px}.row .i{flex:1}.l{display:flex;justify-content:space-between;margin:6px 0}
.btn{margin-top:18px;background:#1a73e8;color:#fff;border-radius:4px;padding:10px;text-align:center}
</style><div class="top">Ödeme</div><div class="wrap"><div class="f">
<label>Ad soyad</label><div class="i">Deniz Kaya</div>
<label>E-posta</label><div class="i">$MAIL</div>
<label>Kart numarası</label><div class="row"><div class="i" style="flex:3">$CARD</div><div class="i">12/28</div><div class="i">CVC</div></div>
<label>Adres</label><div class="i">Bağdat Cad. No: 112 D: 5, Kadıköy</div>
<div class="row"><div class="i">İstanbul</div><div class="i">34728</div></div>
<div class="btn">Siparişi onayla</div></div>
<div class="s"><b>Sipariş özeti</b><div class="l"><span>Kulaklık</span><span>1.249,00 TL</span></div>
<div class="l"><span>Kargo</span><span>0,00 TL</span></div><div class="l"><b>Toplam</b><b>1.249,00 TL</b></div></div></div>
HTML
}

# font|size|page colour|page width|window, and the degraded copies kept.
for spec in "Liberation_Serif|13|#ffffff|760|1920x1080|q65 80" "DejaVu_Sans|12|#eeeeee|820|1920x1080|blur" \
  "Noto_Sans|12|#f4f4f4|640|1366x768|q65" "Liberation_Sans|14|#e6e6e6|700|1366x768|80"; do
  IFS='|' read -r font size colour width window copies <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  viewer "$font" "$size" "$colour" "$width" >"$T/page.html"
  tag=$(echo "$font" | tr 'A-Z ' 'a-z-')
  out=viewer-$tag-$size.png
  shoot "$T/page.html" "${window%x*}" "${window#*x}" "$out"
  degrade "$out" $copies
done

for spec in "DejaVu_Sans|13|q65" "Liberation_Sans|14|blur" "Noto_Sans|13|80" "Nimbus_Sans|14|"; do
  IFS='|' read -r font size copies <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  checkout "$font" "$size" >"$T/page.html"
  tag=$(echo "$font" | cut -d' ' -f1 | tr 'A-Z' 'a-z')
  out=checkout-$tag-$size.png
  shoot "$T/page.html" 800 600 "$out"
  degrade "$out" $copies
done
