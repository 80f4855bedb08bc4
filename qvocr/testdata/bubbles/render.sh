#!/bin/sh
# Chat screenshots drawn by Debian's Chromium where the person's own messages
# are white text on a coloured bubble (blue, green, purple), with copies
# degraded as screenshots travel: JPEG at quality 65, slightly blurred, scaled
# to 75%. What tesseract reads on each picture as given (the reader's own
# command line) is kept beside it as NAME.given.txt. Run from this folder;
# needs chromium, tesseract, ImageMagick and the fonts of scripts/setup.
#
#   bubble-FONT-SIZE-COLOUR.png   560x300, a card and an IBAN in two bubbles
#   NAME.q65.jpg, NAME.blur.png, NAME.75.png   the degraded copies
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

CARD="4539 5260 1815 9083"
IBAN="DE89 3704 0044 0532 0130 00"

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

chat() { # font size bubble
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:#ffffff;color:#1c1c1e;font-family:'$1';font-size:$2px;line-height:1.4}
.m{margin:12px 16px;max-width:420px;background:#e9e9eb;border-radius:16px;padding:8px 12px;width:max-content}
.u{margin-left:auto;background:$3;color:#ffffff}
</style>
<div class="m">Which card should I charge?</div>
<div class="m u">Use my card $CARD please</div>
<div class="m">And where does the refund go?</div>
<div class="m u">To my IBAN $IBAN</div>
HTML
}

for font in "DejaVu Sans" "Liberation Sans"; do
  tag=$(echo "$font" | cut -d' ' -f1 | tr 'A-Z' 'a-z')
  for size in 14 16; do
    for colour in blue:#0a84ff green:#25a244 purple:#7e3ff2; do
      name=${colour%%:*} bg=${colour#*:}
      chat "$font" $size "$bg" >"$T/chat.html"
      out=bubble-$tag-$size-$name
      "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
        --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size=560,300 \
        --screenshot="$T/shot.png" "file://$T/chat.html" >/dev/null 2>&1
      "$CONVERT" "$T/shot.png" -strip "$out.png"
      "$CONVERT" "$out.png" -quality 65 -strip "$out.q65.jpg"
      "$CONVERT" "$out.png" -blur 0x0.6 -strip "$out.blur.png"
      "$CONVERT" "$out.png" -resize 75% -strip "$out.75.png"
      for f in "$out.png" "$out.q65.jpg" "$out.blur.png" "$out.75.png"; do given "$f"; done
    done
  done
done
