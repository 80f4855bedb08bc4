// ---- Installing the hooks, once every section is declared ----
for (let i = 0; i < INSTALL.length; i++) {
  const it = INSTALL[i];
  if (it.watched && !WATCHED) continue;
  guard(it.fn);
}

// The browser keeps a frame's or popup's first, empty window for a document of
// the same origin that loads in it, and runs nothing new for that document. The
// copy that ran in the first document starts one for the document now on show
// as soon as it is parsed.
function renewForDocument() {
  guard(function () {
    const d = W.document;
    if (d && d !== D && !hasOwn.call(d, '__qvInstalled')) qvPage();
  });
}
W.addEventListener('readystatechange', renewForDocument, true);
W.addEventListener('pageshow', renewForDocument, true);
