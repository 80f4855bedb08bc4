#!/bin/sh
# Renders a chat page in real Chromium (Debian's) with ordinary UI fonts, the
# way a person's screenshot of an assistant's page looks: a card number, an
# IBAN, an e-mail address and a code only a custom pattern finds. Light theme,
# three fonts; one also as a JPEG and a GIF (ImageMagick). Run from this folder.
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for font in "Liberation Sans" "Noto Sans" "DejaVu Sans"; do
  slug=$(echo "$font" | tr 'A-Z ' 'a-z-')
  cat > "$out/chat.html" <<HTML
<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; background: #ffffff; color: #1f1f1f; font: 18px/1.5 "$font", sans-serif; }
.msg { margin: 14px 20px; padding: 10px 14px; border-radius: 14px; max-width: 680px; }
.me { background: #f0f2f5; margin-left: auto; }
.them { background: #ffffff; }
</style></head><body>
<div class="msg me">Please pay with my card 4539 1488 0343 6467 today.</div>
<div class="msg them">Sure. Which account should the refund go to?</div>
<div class="msg me">IBAN TR33 0006 1005 1978 6457 8413 26, mail ayse.yilmaz@example.com</div>
<div class="msg me">The door code is BLUEFALCON-4821 for the visit.</div>
</body></html>
HTML
  chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$out/profile" --window-size=820,330 \
    --screenshot="$out/shot.png" "file://$out/chat.html" >/dev/null 2>&1
  convert "$out/shot.png" -strip "chat-$slug.png"
done
convert chat-liberation-sans.png -quality 90 -strip chat-liberation-sans.jpg
convert chat-noto-sans.png -strip chat-noto-sans.gif
