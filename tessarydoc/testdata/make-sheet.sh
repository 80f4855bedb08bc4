#!/usr/bin/env bash
# Makes a spreadsheet export whose text is well over 256 KiB, with a card
# number, an e-mail address and an IBAN in one row in the middle. The long
# notes repeat, so the package stays small while its text does not. Run by
# hand (needs LibreOffice and python3); the result is committed so the tests
# need neither.
set -euo pipefail
cd "$(dirname "$0")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
python3 - "$work/ledger.csv" <<'PY'
import sys
notes = [
    "Delivered to the warehouse on the agreed date, checked against the order and signed for by the shift lead",
    "Partial delivery: the remaining items follow next week, and the invoice is held until everything has arrived",
    "Returned to the supplier because the packaging was damaged; a replacement was ordered the same afternoon",
]
with open(sys.argv[1], "w") as f:
    f.write("Row,Item,Amount,Note\n")
    for i in range(1, 4001):
        if i == 2861:
            f.write(f"{i},5425 5075 2917 0342,jane.doe@northwind-traders.com,GB82 WEST 1234 5698 7654 32\n")
        else:
            f.write(f"{i},Item {i % 40},{i % 500},{notes[i % 3]}\n")
PY
soffice --headless --convert-to xlsx --outdir "$work" "$work/ledger.csv" >/dev/null 2>&1
cp "$work/ledger.xlsx" ledger.xlsx
