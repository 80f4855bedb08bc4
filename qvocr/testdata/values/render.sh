#!/bin/sh
# Pictures of values an earlier reader found on lines it read a second time:
#   statement: a dense bank statement printed to PDF by Debian's Chromium and
#     drawn at full HD (1920x1080) by pdftoppm, with IBANs among the payments
#     in Liberation Sans 9 pt;
#   chat-dark: a dark chat screenshot with an e-mail address and a Stripe key;
#   notebook-dark: a dark notebook page with a card number in a cell's
#     output, forwarded (scaled to 85% and saved again as JPEG at quality 60).
# Every value is checksum-valid. Run from this folder; needs chromium,
# pdftoppm, ImageMagick and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg

chrome() { # args...
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 "$@" >/dev/null 2>&1
}

shot() { # html-file width height out
  chrome --window-size="$2,$3" --screenshot="$T/shot.png" "file://$1"
  "$CONVERT" "$T/shot.png" -strip "$4"
}

# The statement: 16 x 9 inches, drawn at 120 dpi.
statement() {
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
@page{size:16in 9in;margin:0.35in}
body{margin:0;font-family:'Liberation Sans';font-size:9pt;line-height:1.28;color:#222}
h1{font-size:13pt;margin:0 0 4px}.cols{column-count:2;column-gap:0.4in}
p{margin:0 0 5px;text-align:justify}table{border-collapse:collapse;width:100%;margin:4px 0 6px}
td{padding:1px 4px;border-bottom:1px solid #ddd;white-space:nowrap}
</style>
<h1>Zeewind Energie B.V. &middot; quarterly statement of payments, Q1</h1>
<div class="cols">
HTML
  i=0
  for who in "Van Dijk Installatie BV|NL94 INGB 0654 3211 40" "Kaya Lojistik A.S.|TR33 0006 1005 1978 6457 8413 26" \
    "Hafenbau Nord GmbH|DE89 3704 0044 0532 0130 00" "Thames Metering Ltd|GB29 NWBK 6016 1331 9268 19" \
    "Atelier Lumen SARL|FR14 2004 1010 0505 0001 3M02 606" "De Boer Transport|NL39 RABO 0300 0652 64"; do
    i=$((i + 1))
    name=${who%%|*}
    acct=${who#*|}
    cat <<HTML
<p>Payment run $i covered the invoices of the month for maintenance, parts and travel; each was checked against the
purchase order and the delivery note before approval, and the amounts below were paid in full on the due date. Questions
about a line go to the accounts team with the reference, the date and the amount as printed here.</p>
<table><tr><td>2024-0$(( (i % 3) + 1 ))-1$i</td><td>$name</td><td>IBAN $acct</td><td>ref 88$i$i$i</td><td>EUR $i.24$i,00</td></tr>
<tr><td>2024-0$(( (i % 3) + 1 ))-2$i</td><td>$name (credit note)</td><td>same account</td><td>ref 89$i$i$i</td><td>EUR -$i$i,50</td></tr></table>
HTML
  done
  cat <<HTML
<p>All payments were made from the operating account. Standing orders are listed on the next page; direct debits that
failed were collected again within five working days and are shown once, with the later date.</p>
</div>
HTML
}

statement >"$T/statement.html"
chrome --print-to-pdf="$T/statement.pdf" --no-pdf-header-footer "file://$T/statement.html"
pdftoppm -r 120 -png -singlefile "$T/statement.pdf" "$T/statement"
"$CONVERT" "$T/statement.png" -strip statement.png

cat >"$T/chat.html" <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#0b141a;font-family:'Liberation Sans';font-size:15px;line-height:21px}
.head{padding:12px 18px;color:#8696a0;font-weight:bold;border-bottom:1px solid #202c33}
.m{max-width:560px;margin:10px 18px;padding:9px 13px;border-radius:16px;word-break:break-all}
.o{background:#202c33;color:#e9edef}.y{background:#005c4b;color:#e9edef;margin-left:auto}
.t{font-size:12px;color:#8696a0;margin:0 24px}
</style><div class="head">Billing</div>
<div class="m o">who should the payment provider write to about the invoices?</div>
<div class="m y">send it to pieter.devries@zeewind.nl please</div>
<div class="t">09:12</div>
<div class="m o">and the live key for the shop?</div>
<div class="m y">sk_live_51HqLyjWDarjtT1zdp7dcXZbN</div>
<div class="t">09:14 &middot; seen</div>
HTML
shot "$T/chat.html" 640 360 chat-dark.png

cat >"$T/notebook.html" <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#1e1e1e;color:#d4d4d4;font-family:'DejaVu Sans Mono';font-size:13px;line-height:19px}
.bar{background:#252526;color:#ccc;font-family:'Liberation Sans';padding:6px 14px}
.cell{margin:10px 14px;border-left:3px solid #0e639c}.in{background:#2d2d2d;padding:6px 10px;white-space:pre}
.out{padding:6px 10px;white-space:pre;color:#e0e0e0}.n{color:#858585;font-size:11px;margin-left:14px}
.k{color:#569cd6}.s{color:#ce9178}
</style><div class="bar">payments.ipynb &middot; Python 3</div>
<div class="n">[3]:</div><div class="cell"><div class="in"><span class="k">import</span> pandas <span class="k">as</span> pd
orders = pd.read_csv(<span class="s">"orders-march.csv"</span>)
orders[orders.status == <span class="s">"declined"</span>].head(3)</div>
<div class="out">   order   customer         card                  status
0  10418   J. de Vries      5369 2862 7289 6548   declined
1  10427   A. Yilmaz        (wallet)              declined
2  10433   M. Jansen        (bank transfer)       declined</div></div>
<div class="n">[4]:</div><div class="cell"><div class="in">orders.groupby(<span class="s">"status"</span>).size()</div>
<div class="out">status
declined     3
paid       412</div></div>
HTML
shot "$T/notebook.html" 760 440 "$T/notebook.png"
"$CONVERT" "$T/notebook.png" -resize 85% -strip -sampling-factor 4:2:0 -quality 60 notebook-dark.fwd.jpg
