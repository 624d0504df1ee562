#!/usr/bin/env bash
# Files written by a fixed script must stay byte-identical to the reference files that the
# build before the layer rework wrote (tests/data/format_reference): tables with field types,
# secondary and full-text indexes, memos and BLOB chains (the harness table
# after a fill and a test), an encrypted table, the lock file, an export and a backup. Only the
# data header's LastUpdated (8 bytes at offset 63) may differ; the reference backup is restored
# and its files compared the same way.
#   format_identity_test.sh TOOL HARNESS REFERENCE_DIR [--make]
# --make writes the reference files instead of comparing (run it with the reference build).
set -euo pipefail
tool=$1 harness=$2 reference=$3 make=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/db enc=$work/enc
mkdir -p "$db" "$enc"

printf '1,"alpha",10.5,"2024-01-02"\r\n2,"beta",-3.25,"2023-12-31"\r\n3,"gamma",0,"2020-02-29"\r\n4,"delta",1e10,"1999-01-01"\r\n' \
  > "$work/in.csv"
"$tool" create "$db" items --field id:Integer --field name:String:20 --field amount:Float \
  --field day:Date --field note:Memo --primary id --index ByName:name --text-index name \
  --block-size 128 --description fixed >/dev/null
"$tool" import "$db" items "$work/in.csv" --date-format yyyy-mm-dd >/dev/null
"$tool" add-index "$db" items ByAmount:amount >/dev/null
"$tool" export "$db" items "$work/out.csv" --header >/dev/null
"$tool" create "$enc" secret --field id:Integer --field txt:String:40 --primary id \
  --password pw1 >/dev/null
"$harness" --headless --dir "$db" --create fill test 300 2 >/dev/null
"$tool" optimize "$db" items --index ByName >/dev/null

small=(db/varsek.lck enc/secret.dat enc/secret.idx enc/varsek.lck out.csv)
if [[ "$make" == --make ]]; then
  mkdir -p "$reference/db" "$reference/enc"
  for f in "${small[@]}"; do cp "$work/$f" "$reference/$f"; done
  "$tool" backup "$db" "$reference/reference.bkp" --description reference >/dev/null
  echo "reference files written to $reference"
  exit 0
fi

failures=0
# Compares two files, allowing differences only in LastUpdated of a data file.
same_file() {
  local made=$1 expected=$2 name=$3
  if [[ ! -f "$made" ]]; then
    echo "missing: $name"; failures=$((failures + 1)); return
  fi
  if [[ $(stat -c %s "$made") != $(stat -c %s "$expected") ]]; then
    echo "size differs: $name"; failures=$((failures + 1)); return
  fi
  local allowed='^$'
  [[ "$name" == *.dat ]] && allowed='^(64|65|66|67|68|69|70|71)$'
  local bad
  bad=$(cmp -l "$made" "$expected" | awk '{print $1}' | grep -Ev "$allowed" | head -3 || true)
  if [[ -n "$bad" ]]; then
    echo "bytes differ in $name at offsets (1-based): $(tr '\n' ' ' <<<"$bad")"
    failures=$((failures + 1))
  fi
}
for f in "${small[@]}"; do same_file "$work/$f" "$reference/$f" "$f"; done
restored=$work/restored
mkdir -p "$restored"
"$tool" restore "$restored" "$reference/reference.bkp" >/dev/null
for f in items.dat items.idx items.blb vorgang.dat vorgang.idx vorgang.blb; do
  same_file "$db/$f" "$restored/$f" "$f"
done
if ((failures)); then
  echo "FAIL: $failures files differ from the reference"
  exit 1
fi
echo "PASS: every file matches the reference"
