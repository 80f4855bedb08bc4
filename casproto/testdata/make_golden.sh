#!/usr/bin/env bash
# Remakes the golden messages: each <name>.txtpb (protobuf text format) is encoded
# by protoc with casproto.proto into <name>.bin. The tests read the .bin files, so
# running them needs no protoc. Run from anywhere after editing a .txtpb.
set -euo pipefail
cd "$(dirname "$0")"
for src in *.txtpb; do
  name="${src%.txtpb}"
  case "$name" in
    response_*) type=AgentToChrome ;;
    strange_*) type=StrangeMessage ;;
    odd_*) type=OddTopLevel ;;
    *) type=BrowserToAgent ;;
  esac
  protoc --proto_path=. --encode="casprototest.$type" casproto.proto <"$src" >"$name.bin"
  echo "$name.bin ($type, $(wc -c <"$name.bin") bytes)"
done
