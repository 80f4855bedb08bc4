#!/bin/sh
# Screenshots drawn by Debian's Chromium of secret tokens whose prefix holds an
# underscore (GitHub, Hugging Face, Stripe, npm), each picture holding all four:
#   terminal-{light,dark}: a shell session in DejaVu Sans Mono 14 px;
#   editor-{light,dark}: a code editor with line numbers and coloured strings,
#     Liberation Mono 14 px;
#   chat-{light,dark}: a chat with the tokens in coloured and grey bubbles,
#     Liberation Sans 15 px.
# Each at 1x as PNG and as a forwarded copy (NAME.fwd.jpg: JPEG at quality 70,
# as a messenger passes a picture on). What plain tesseract reads on each
# picture as given is kept beside it as NAME.given.txt. Run from this folder;
# needs chromium, tesseract, ImageMagick and the fonts of scripts/setup.
set -e
CHROME=${CHROME:-chromium}
CONVERT=${CONVERT:-/usr/bin/convert}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
rm -f ./*.png ./*.jpg ./*.given.txt

GH="ghp_OF7p8dBI2TtBrnA71fYfz5iTwKulVqL5h6HG"
HF="hf_XpC2UTFCMvFkn9FQTFql42vpmG3VkIqZAx"
SK="sk_live_FcSigOVhrZvTmsI4xD7o9mYm"
NPM="npm_cgXrs2vQWJiJejNPoeOhmbOoqhVh6xDX1BU6"

given() { # picture
  tesseract "$1" stdout -l tur+eng --psm 3 --oem 1 2>/dev/null >"${1%.*}.given.txt" || :
}

shoot() { # html-file width height name
  "$CHROME" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$T/profile" --force-device-scale-factor=1 --window-size="$2,$3" \
    --screenshot="$T/shot.png" "file://$1" >/dev/null 2>&1
  "$CONVERT" "$T/shot.png" -strip "$4.png"
  "$CONVERT" "$T/shot.png" -strip -sampling-factor 4:2:0 -quality 70 "$4.fwd.jpg"
  given "$4.png"
  given "$4.fwd.jpg"
}

terminal() { # background foreground prompt-colour
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$1;color:$2;font-family:'DejaVu Sans Mono';font-size:14px;line-height:20px}
.bar{background:#3c3c3c;color:#ddd;font-family:'Liberation Sans';font-size:13px;padding:5px 12px}
pre{margin:0;padding:10px 14px;font:inherit;white-space:pre}.p{color:$3}
</style><div class="bar">deniz@build-07: ~/deploy</div><pre>
<span class="p">deniz@build-07:~/deploy\$</span> export GH_TOKEN=$GH
<span class="p">deniz@build-07:~/deploy\$</span> gh auth status
github.com
  Logged in to github.com account deniz-k (GH_TOKEN)
<span class="p">deniz@build-07:~/deploy\$</span> huggingface-cli login --token $HF
Token is valid (permission: write).
<span class="p">deniz@build-07:~/deploy\$</span> curl https://api.stripe.com/v1/balance -u $SK:
{ "object": "balance", "livemode": true }
<span class="p">deniz@build-07:~/deploy\$</span> echo "//registry.npmjs.org/:_authToken=$NPM" &gt;&gt; .npmrc
<span class="p">deniz@build-07:~/deploy\$</span> npm whoami
deniz-k
</pre>
HTML
}

editor() { # background foreground gutter keyword string comment
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$1;color:$2;font-family:'Liberation Mono';font-size:14px;line-height:21px}
.tabs{background:$3;font-family:'Liberation Sans';font-size:13px;padding:6px 14px;color:$2}
table{border-collapse:collapse;margin-top:6px}td{padding:0 10px;white-space:pre}
td.n{color:$3;filter:brightness(1.6);text-align:right;width:28px}
.k{color:$4}.s{color:$5}.c{color:$6}
</style><div class="tabs">config.js &nbsp;&nbsp; deploy.yml &nbsp;&nbsp; README.md</div><table>
<tr><td class="n">1</td><td><span class="c">// keys for the release job; move these to the vault</span></td></tr>
<tr><td class="n">2</td><td><span class="k">export const</span> github = {</td></tr>
<tr><td class="n">3</td><td>  token: <span class="s">"$GH"</span>,</td></tr>
<tr><td class="n">4</td><td>  owner: <span class="s">"deniz-k"</span>,</td></tr>
<tr><td class="n">5</td><td>};</td></tr>
<tr><td class="n">6</td><td><span class="k">export const</span> HF_TOKEN = <span class="s">"$HF"</span>;</td></tr>
<tr><td class="n">7</td><td><span class="k">export const</span> stripeKey = <span class="s">"$SK"</span>;</td></tr>
<tr><td class="n">8</td><td><span class="k">export const</span> npmToken = <span class="s">"$NPM"</span>;</td></tr>
<tr><td class="n">9</td><td><span class="k">export default</span> { github, HF_TOKEN, stripeKey, npmToken };</td></tr>
</table>
HTML
}

chat() { # page-background other-bubble other-text own-bubble own-text meta
  cat <<HTML
<!doctype html><meta charset="utf-8"><style>
body{margin:0;background:$1;font-family:'Liberation Sans';font-size:15px;line-height:21px}
.head{padding:12px 18px;color:$6;font-weight:bold;border-bottom:1px solid $2}
.m{max-width:560px;margin:10px 18px;padding:9px 13px;border-radius:16px;word-break:break-all}
.o{background:$2;color:$3}.y{background:$4;color:$5;margin-left:auto}
.t{font-size:12px;color:$6;margin:0 24px}
</style><div class="head">Deploy team</div>
<div class="m o">can you send me the tokens for the release job?</div>
<div class="m y">GitHub: $GH</div>
<div class="m y">Hugging Face: $HF</div>
<div class="t">14:32</div>
<div class="m o">and stripe + npm please</div>
<div class="m y">stripe $SK</div>
<div class="m y">npm $NPM</div>
<div class="t">14:33 &middot; seen</div>
HTML
}

terminal "#ffffff" "#1f2328" "#116329" >"$T/page.html"
shoot "$T/page.html" 980 330 terminal-light
terminal "#1e1e1e" "#cccccc" "#6a9955" >"$T/page.html"
shoot "$T/page.html" 980 330 terminal-dark
editor "#ffffff" "#1f2328" "#f3f3f3" "#0000ff" "#a31515" "#008000" >"$T/page.html"
shoot "$T/page.html" 860 260 editor-light
editor "#1e1e1e" "#d4d4d4" "#2d2d2d" "#569cd6" "#ce9178" "#6a9955" >"$T/page.html"
shoot "$T/page.html" 860 260 editor-dark
chat "#ffffff" "#e9e9eb" "#111111" "#0b84fe" "#ffffff" "#8e8e93" >"$T/page.html"
shoot "$T/page.html" 640 420 chat-light
chat "#0b141a" "#202c33" "#e9edef" "#005c4b" "#e9edef" "#8696a0" >"$T/page.html"
shoot "$T/page.html" 640 420 chat-dark
