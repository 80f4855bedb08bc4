#!/bin/sh
# Screenshots drawn by Debian's Chromium of ordinary text that only looks like
# a secret token when its words are joined by "_": prose with hyphenated words
# ("risk-based rules", "sk-" inside words, identifiers with "_") and terminal
# and CI lines with a commit hash after a word ("cherry-pick", "--stack",
# "docs", whose last letters are a token's prefix):
#   prose-light: a document in Liberation Sans 16 px, with a card number;
#   prose-dark: a chat in DejaVu Sans 15 px, light text on a dark ground;
#   terminal-light: a shell in DejaVu Sans Mono 14 px;
#   terminal-dark: a CI log in Liberation Mono 14 px, with a card number.
# Each at 1x as PNG and as a forwarded copy (NAME.fwd.jpg: JPEG at quality 70,
# as a messenger passes a picture on). Run from this folder; needs chromium,
# ImageMagick and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg

H1="9c1f3e7a52b04d6e8f1a2b3c4d5e6f708192a3b4"
H2="fc62d0e41b7a9c3e5f8d2a6b4c1e7f9a0d3b5c8e"
H3="3e1ad4c7b9f20e8a6d5c4b3a2f1e0d9c8b7a6f5e"
CARD="4539 1488 0343 6467"

shoot() { # html-file width height name
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$4.png"
  "$CONVERT" "$T/shot.png" -strip -sampling-factor 4:2:0 -quality 70 "$4.fwd.jpg"
}

prose() { # background foreground font card-line
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$1;color:$2;font-family:'$3';font-size:16px;line-height:24px}
div{padding:14px 22px}p{margin:0 0 6px}
</style><div>
<p>We moved to risk-based rules for most users last quarter.</p>
<p>The task-based plans for every team are in the shared folder.</p>
<p>Start the risk-free trial period today, no card needed.</p>
<p>The disk-space report is attached, see the last page.</p>
<p>Our ask-me-anything sessions and the desk-side help are on Fridays.</p>
<p>Set max_retries and user_id in the config, then call get_user_by_id.</p>
$4
</div>
HTML
}

terminal() { # background foreground prompt font card-line
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$1;color:$2;font-family:'$4';font-size:14px;line-height:20px}
pre{margin:0;padding:10px 14px;font:inherit;white-space:pre}.p{color:$3}
</style><pre>
<span class="p">deniz@build-07:~/app\$</span> git cherry-pick $H1
[main 5d2e8a1] Fix the rounding of totals
<span class="p">deniz@build-07:~/app\$</span> git rebase --onto main --stack $H2
Successfully rebased and updated refs/heads/feature.
Deploy docs $H2 to staging: ok
Revert back $H3 done
$5
</pre>
HTML
}

prose "#ffffff" "#1f2328" "Liberation Sans" "<p>Please charge my card $CARD for the renewal.</p>" >"$T/page.html"
shoot "$T/page.html" 760 250 prose-light
prose "#0b141a" "#e9edef" "DejaVu Sans" "" >"$T/page.html"
shoot "$T/page.html" 760 230 prose-dark
terminal "#ffffff" "#1f2328" "#116329" "DejaVu Sans Mono" "" >"$T/page.html"
shoot "$T/page.html" 720 170 terminal-light
terminal "#1e1e1e" "#cccccc" "#6a9955" "Liberation Mono" "card on file: $CARD" >"$T/page.html"
shoot "$T/page.html" 720 190 terminal-dark
