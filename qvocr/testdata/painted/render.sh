#!/bin/sh
# Screenshots where a value stands twice or only partly in sight, drawn by
# Debian's Chromium: a spreadsheet app at 80% zoom whose selected cell holds
# an IBAN that the formula bar repeats; a dark team-chat client with a bot
# token beside an IBAN; a settings page whose second card is drawn in pink on
# a blue bar of the same brightness, three lines below the first. Some also
# slightly blurred, or scaled to 75% (ImageMagick). What plain tesseract reads on each picture as given is
# kept beside it as NAME.given.txt. Run from this folder; needs chromium,
# tesseract, ImageMagick and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg ./*.given.txt

IBAN="DE89 3704 0044 0532 0130 00"
CARD="4539 1488 0343 6467"
CARD2="5555 5555 5555 4444"
TOKEN="xoxb-5821943077162-3390127745861-Qm7TzVbK2pLwR9xYcN4dHs8e"

shoot() { # html-file width height out.png
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$4"
}

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

sheet() { # font size: a web spreadsheet at 80% zoom, cell C4 selected
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
html{zoom:0.8}body{margin:0;background:#f9fbfd;color:#202124;font:$2px '$1'}
.top{display:flex;align-items:center;gap:14px;padding:8px 14px;background:#f9fbfd}
.doc{font-size:18px}.menu span{margin-right:12px;font-size:14px}
.tools{margin:0 10px;height:36px;background:#edf2fa;border-radius:18px;display:flex;align-items:center;gap:18px;padding:0 16px;color:#444}
.fx{display:flex;align-items:center;border-top:1px solid #c7c7c7;border-bottom:1px solid #c7c7c7;background:#fff;height:26px;margin-top:6px}
.ref{width:90px;padding:0 8px;border-right:1px solid #c7c7c7}.f{padding:0 10px;color:#777;border-right:1px solid #c7c7c7}.v{padding:0 10px}
table{border-collapse:collapse;background:#fff;table-layout:fixed}
td,th{border:1px solid #e1e1e1;height:21px;padding:0 4px;white-space:nowrap;overflow:hidden}
th{background:#f8f9fa;color:#5f6368;font-weight:normal;text-align:center}
td.n{text-align:right}.sel{outline:2px solid #1a73e8;outline-offset:-1px}
tr td:first-child{background:#f8f9fa;color:#5f6368;text-align:center}
</style>
<div class="top"><span class="doc">Supplier payments 2026</span>
<span class="menu"><span>File</span><span>Edit</span><span>View</span><span>Insert</span><span>Format</span><span>Data</span><span>Tools</span><span>Help</span></span></div>
<div class="tools"><span>100%</span><span>&euro;</span><span>%</span><span>.0</span><span>123</span><span>Arial</span><span>10</span><span><b>B</b></span><span><i>I</i></span></div>
<div class="fx"><span class="ref">C4</span><span class="f">fx</span><span class="v">$IBAN</span></div>
<table><colgroup><col style="width:46px"><col style="width:170px"><col style="width:120px"><col style="width:250px"><col style="width:110px"><col style="width:110px"><col style="width:130px"><col style="width:120px"></colgroup>
<tr><th></th><th>A</th><th>B</th><th>C</th><th>D</th><th>E</th><th>F</th><th>G</th></tr>
<tr><td>1</td><td><b>Supplier</b></td><td><b>Invoice</b></td><td><b>Account</b></td><td><b>Amount</b></td><td><b>Due</b></td><td><b>Status</b></td><td></td></tr>
<tr><td>2</td><td>Nordwind Logistik</td><td>INV-20417</td><td>see contract</td><td class="n">12.480,00</td><td>15.01.2026</td><td>Approved</td><td></td></tr>
<tr><td>3</td><td>Haber Metal A.S.</td><td>INV-20422</td><td>on file</td><td class="n">3.915,50</td><td>22.01.2026</td><td>Pending</td><td></td></tr>
<tr><td>4</td><td>Kessler Druck GmbH</td><td>INV-20431</td><td class="sel">$IBAN</td><td class="n">7.654,32</td><td>29.01.2026</td><td>Approved</td><td></td></tr>
<tr><td>5</td><td>Atlas Ofis</td><td>INV-20436</td><td>on file</td><td class="n">940,00</td><td>02.02.2026</td><td>Paid</td><td></td></tr>
<tr><td>6</td><td>Brightline Media</td><td>INV-20440</td><td>see contract</td><td class="n">2.200,00</td><td>05.02.2026</td><td>Pending</td><td></td></tr>
<tr><td>7</td><td></td><td></td><td></td><td class="n"></td><td></td><td></td><td></td></tr>
<tr><td>8</td><td><b>Total</b></td><td></td><td></td><td class="n"><b>27.189,82</b></td><td></td><td></td><td></td></tr>
<tr><td>9</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>
<tr><td>10</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>
<tr><td>11</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>
<tr><td>12</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>
</table>
HTML
}

chat() { # font size: a dark team-chat client, a bot token and an IBAN
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#1a1d21;color:#d1d2d3;font:$2px/1.45 '$1';display:flex;height:100vh}
.side{width:220px;background:#19171d;color:#bcabbc;padding:12px 0;border-right:1px solid #2b2a2f}
.side div{padding:4px 18px}.side .ws{color:#fff;font-weight:bold;font-size:17px;padding-bottom:12px}.side .on{background:#1164a3;color:#fff}
.main{flex:1}.head{padding:12px 20px;border-bottom:1px solid #2b2a2f;font-weight:bold;color:#fff}
.m{display:flex;gap:10px;padding:8px 20px}.av{width:36px;height:36px;border-radius:6px;flex:none}
.n{font-weight:bold;color:#fff}.t{color:#9a9b9e;font-size:12px;margin-left:6px}
</style>
<div class="side"><div class="ws">Acme Ops</div><div># general</div><div class="on"># deploys</div><div># finance</div><div># random</div></div>
<div class="main"><div class="head"># deploys</div>
<div class="m"><div class="av" style="background:#e8912d"></div><div><span class="n">Deniz Kaya</span><span class="t">10:42 AM</span><div>is the release bot wired up yet? it keeps posting as me</div></div></div>
<div class="m"><div class="av" style="background:#2bac76"></div><div><span class="n">Sam Porter</span><span class="t">10:44 AM</span><div>yes, new bot token is $TOKEN</div><div>put it in the vault please, not the wiki</div></div></div>
<div class="m"><div class="av" style="background:#e8912d"></div><div><span class="n">Deniz Kaya</span><span class="t">10:47 AM</span><div>done. also the hosting refund goes to IBAN $IBAN</div></div></div>
</div>
HTML
}

bar() { # font size: account settings, a second card in pink on a blue bar of the same brightness
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#fff;color:#222;font:$2px/1.6 '$1'}
.p{margin:18px 24px;max-width:640px}h2{font-size:20px;margin:0 0 10px}
.bar{background:#38a0ff;color:#ff4f9a;padding:6px 12px;border-radius:4px;margin:0}
</style><div class="p"><h2>Payment methods</h2>
<div>Card on file: $CARD, expires 09/29</div>
<div>Billing address: 14 Harbour Street, Leeds</div>
<div>Invoices are sent on the first of each month.</div>
<div class="bar">Backup card $CARD2 added yesterday</div>
<div>Questions? Write to billing support.</div></div>
HTML
}

degrade() { # picture copies: each copy made as named, beside it
  for c in $2; do
    case $c in
    blur) "$CONVERT" "$1" -blur 0x0.6 -strip "${1%.png}-blur.png" ;;
    q65) "$CONVERT" "$1" -quality 65 -strip "${1%.png}-q65.jpg" ;;
    75) "$CONVERT" "$1" -resize 75% -strip "${1%.png}-75.png" ;;
    esac
  done
}

# kind|font|size|width|height|copies, one a line; SPECS=... renders others.
# The copies kept are those where a wider run found a value left legible: a
# cell's IBAN at 75% and blurred, a token read in two words on the PNG and on
# its blurred copy.
SPECS=${SPECS:-"sheet|Noto_Sans|13|1280|720|75
sheet|Nimbus_Sans|13|1920|1080|blur
chat|Liberation_Sans|14|1280|720|
chat|Liberation_Sans|13|1280|720|blur
bar|Liberation_Sans|15|720|260|
bar|Noto_Sans|15|720|260|"}
for spec in $SPECS; do
  IFS='|' read -r kind font size width height copies <<EOF2
$spec
EOF2
  font=$(echo "$font" | tr '_' ' ')
  tag=$(echo "$font" | cut -d' ' -f1 | tr 'A-Z' 'a-z')
  out=$kind-$tag-$size.png
  "$kind" "$font" "$size" >"$T/page.html"
  shoot "$T/page.html" "$width" "$height" "$out"
  degrade "$out" "$(echo "$copies" | tr ',' ' ')"
done
for f in ./*.png ./*.jpg; do if [ -e "$f" ]; then given "$f"; fi; done
