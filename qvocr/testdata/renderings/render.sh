#!/bin/sh
# Screenshots of a chat page drawn by Debian's Chromium in ordinary UI fonts,
# with what tesseract reads on each picture as given (the reader's own command
# line) kept beside it as NAME.given.txt. Run from this folder; needs chromium,
# tesseract, ImageMagick and the fonts of scripts/setup (fonts-dejavu-core,
# fonts-liberation, fonts-noto-core; Nimbus Sans comes with ghostscript).
#
#   crop-FONT-SIZE-THEME.png  640x360 crop of a chat, light/dark/blue theme
#   page-THEME.png            1920x1080 document page, 40 lines, one IBAN
#   transparent.png           dark text on a transparent ground
#   animated.gif              first frame blank, the second holds the card
#   sparse-4k.png             3840x2160, one line holding a card
#   lost-space.png            "kart 4111 1111 1111 1111" at 16 px
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

CARD="4539 5260 1815 9083"
IBAN="DE89 3704 0044 0532 0130 00"
MAIL="ayse.yilmaz@example.com"

shoot() { # html-file width height out.png [extra chromium flags]
  html=$1 w=$2 h=$3 out=$4
  shift 4
  # A window under about 200 pixels high shoots blank: shoot a taller one and crop.
  wh=$h
  [ "$wh" -ge 360 ] || wh=360
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size="$w,$wh" \
    "$@" --screenshot="$T/shot.png" "file://$html" >/dev/null 2>&1
  # Chromium's text chunks dropped, so a new run gives the same bytes.
  "$CONVERT" "$T/shot.png" -crop "${w}x${h}+0+0" +repage -strip "$out"
}

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

chat() { # font size fg bg userfg userbg
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$4;color:$3;font-family:'$1';font-size:$2px;line-height:1.5}
.m{margin:14px 18px;max-width:560px}.u{margin-left:auto;width:max-content;max-width:480px;background:$6;color:$5;
border-radius:14px;padding:8px 14px}
.who{font-size:0.8em;opacity:0.7}
</style>
<div class="m"><div class="who">Assistant</div>How can I help with the payment today?</div>
<div class="m u">Please use my card $CARD for the order</div>
<div class="m"><div class="who">Assistant</div>Noted. Where should the refund go?</div>
<div class="m u">IBAN: $IBAN and mail me at $MAIL</div>
<div class="m"><div class="who">Assistant</div>Thanks, I will write back shortly.</div>
HTML
}

for font in "DejaVu Sans" "Liberation Sans" "Noto Sans" "Nimbus Sans"; do
  tag=$(echo "$font" | cut -d' ' -f1 | tr 'A-Z' 'a-z')
  for size in 12 14 16 18; do
    for theme in light dark blue; do
      case $theme in
        light) set -- '#111111' '#ffffff' '#111111' '#f0f0f0' ;;
        dark) set -- '#e8e8e8' '#1e1e1e' '#e8e8e8' '#2f2f2f' ;;
        blue) set -- '#202124' '#ffffff' '#ffffff' '#1a73e8' ;;
      esac
      chat "$font" $size "$1" "$2" "$3" "$4" >"$T/chat.html"
      out=crop-$tag-$size-$theme.png
      shoot "$T/chat.html" 640 360 "$out"
      given "$out"
    done
  done
done

page() { # fg bg
  {
    printf '<!doctype html><meta charset="utf-8"><style>body{margin:24px 40px;background:%s;color:%s;' "$2" "$1"
    printf "font-family:'Liberation Sans';font-size:16px;line-height:24px}p{margin:0}</style>\n"
    i=0
    while [ $i -lt 40 ]; do
      if [ $i -eq 17 ]; then
        echo "<p>Transfer the deposit to IBAN $IBAN before the end of the month, as agreed.</p>"
      else
        echo "<p>Line $i of the quarterly report: the figures for the northern region were reviewed and approved by the team.</p>"
      fi
      i=$((i + 1))
    done
  } >"$T/page.html"
}
page '#111111' '#ffffff'
shoot "$T/page.html" 1920 1080 page-light.png
given page-light.png
page '#e8e8e8' '#1e1e1e'
shoot "$T/page.html" 1920 1080 page-dark.png
given page-dark.png

# Dark text on a transparent ground: text and ground are both black once the
# alpha is multiplied in.
cat >"$T/clear.html" <<HTML
<!doctype html><meta charset="utf-8"><style>html,body{background:transparent;margin:16px;color:#000;
font-family:'Liberation Sans';font-size:16px}</style><p>Card: $CARD</p><p>IBAN: $IBAN</p>
HTML
shoot "$T/clear.html" 480 120 transparent.png --default-background-color=00000000
given transparent.png

# An animated GIF: a blank first frame, the number in the second.
cat >"$T/gif.html" <<HTML
<!doctype html><meta charset="utf-8"><style>body{background:#fff;margin:16px;color:#111;
font-family:'DejaVu Sans';font-size:16px}</style><p>Card: $CARD</p>
HTML
shoot "$T/gif.html" 400 80 "$T/frame.png"
"$CONVERT" -size 400x80 xc:white "$T/frame.png" -set delay 100 -loop 0 -colors 16 -strip animated.gif
"$CONVERT" "$T/frame.png" -strip "$T/frame2.png"
tesseract "$T/frame2.png" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >animated.given.txt || :

# A 4K screenshot of a nearly empty page: one short line holding a card, too
# little ink for a share of the picture.
cat >"$T/sparse.html" <<HTML
<!doctype html><meta charset="utf-8"><style>body{background:#fff;margin:40px;color:#111;
font-family:'Noto Sans';font-size:16px}</style><p>card $CARD</p>
HTML
shoot "$T/sparse.html" 3840 2160 sparse-4k.png
given sparse-4k.png

# A card tesseract reads with one group space lost, under an IBAN.
cat >"$T/lost.html" <<HTML
<!doctype html><meta charset="utf-8"><style>body{background:#fff;margin:16px;color:#000;
font-family:'DejaVu Sans';font-size:16px}</style><p>iban $IBAN</p><p>kart 4111 1111 1111 1111</p>
HTML
shoot "$T/lost.html" 480 100 lost-space.png
given lost-space.png
