// ---- Installing the hooks, once every section is declared ----
for (let i = 0; i < INSTALL.length; i++) {
  const it = INSTALL[i];
  if (it.watched && !WATCHED) continue;
  guard(it.fn);
}
