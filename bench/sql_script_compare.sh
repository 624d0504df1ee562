#!/bin/bash
# Whole programs, run as a user would: the same SQL script through `varsek sql DIR -f FILE` and
# through the sqlite3 shell (WAL journal, synchronous off), one process per script run, on the
# same table "big" (ID primary key, Name, Val, Grp; ROWS rows). The scripts: 2,000 point queries
# by ID, 2,000 updates of Val by ID, and a report (COUNT(*), a GROUP BY with four aggregates, a
# filtered count, a filtered ORDER BY). Each script runs REPEAT times, the engines taking turns;
# prints every run, then per script the median wall and CPU (user + system) seconds of each
# and the ratios VARSEK / SQLite. At the end the rows the point queries printed and the table
# contents after the updates are compared.
#
#   bench/sql_script_compare.sh [BUILD_DIR [ROWS [REPEAT [OTHER_VARSEK]]]]
#                                     (default build/release, 100000 rows, 5 runs)
#
# OTHER_VARSEK: a second varsek program (say of the build before a change) run in the same turns
# on a copy of the same table, so that before and after are measured alternately in one run.
set -euo pipefail
build=${1:-build/release}
rows=${2:-100000}
repeat=${3:-5}
other=${4:-}
varsek=$build/tools/varsek
[ -x "$varsek" ] || varsek=$build/varsek
[ -x "$varsek" ] || { echo "no varsek tool in $build" >&2; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "no program $other" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 missing (scripts/setup.sh installs it)" >&2; exit 1; }
((rows >= 2000)) || { echo "at least 2000 rows" >&2; exit 1; }

work=$(mktemp -d /tmp/varsek-sqlscript.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The rows: Val scattered over 0 .. 999,999, Name "name 0" .. "name 999", Grp 0 .. 99.
awk -v n="$rows" 'BEGIN {
  for (i = 1; i <= n; i++) printf "%d,\"name %d\",%d,%d\n", i, i % 1000, (i * 7919) % 1000003 % 1000000, i % 100;
}' >"$work/rows.csv"
mkdir "$work/v"
"$varsek" create "$work/v" big --field ID:Integer --field Name:String:20 --field Val:Integer \
  --field Grp:Integer --primary ID >/dev/null
"$varsek" import "$work/v" big "$work/rows.csv" >/dev/null
[ -z "$other" ] || cp -r "$work/v" "$work/o"
sqlite3 "$work/s.db" >/dev/null <<EOF
PRAGMA journal_mode=WAL;
CREATE TABLE big (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Val INTEGER, Grp INTEGER);
.import --csv $work/rows.csv big
ANALYZE;
EOF

# The scripts, the same text for both engines; SQLite's gets its per-connection pragma first.
awk -v n="$rows" 'BEGIN {
  for (i = 1; i <= 2000; i++) printf "SELECT Name, Val FROM big WHERE ID = %d;\n", 1 + (i * 7919) % n;
}' >"$work/point.sql"
awk -v n="$rows" 'BEGIN {
  for (i = 1; i <= 2000; i++) printf "UPDATE big SET Val = Val + 1 WHERE ID = %d;\n", 1 + (i * 104729) % n;
}' >"$work/update.sql"
cat >"$work/report.sql" <<'EOF'
SELECT COUNT(*) FROM big;
SELECT Grp, COUNT(*), SUM(Val), MIN(Val), MAX(Val) FROM big GROUP BY Grp;
SELECT COUNT(*) FROM big WHERE Val < 500000;
SELECT ID, Name, Val FROM big WHERE Val < 20000 ORDER BY Val;
EOF
for script in point update report; do
  { echo "PRAGMA synchronous=OFF;"; cat "$work/$script.sql"; } >"$work/$script.sqlite.sql"
done

# timed FILE COMMAND...: the wall, user and system seconds of the command into FILE, its output
# dropped; a failing command ends the comparison with its message.
TIMEFORMAT='%R %U %S'
timed() {
  local into=$1
  shift
  { time "$@" >/dev/null 2>"$work/stderr"; } 2>"$into" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "rows: $rows, runs per script: $repeat; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
sync
for script in point update report; do
  : >"$work/$script.times"
  for ((run = 1; run <= repeat; run++)); do
    timed "$work/time" "$varsek" sql "$work/v" -f "$work/$script.sql"
    read -r vw vu vs <"$work/time"
    timed "$work/time" sqlite3 -bail "$work/s.db" ".read $work/$script.sqlite.sql"
    read -r sw su ss <"$work/time"
    ow=0 ou=0 os=0
    if [ -n "$other" ]; then
      timed "$work/time" "$other" sql "$work/o" -f "$work/$script.sql"
      read -r ow ou os <"$work/time"
    fi
    echo "$vw $(sum "$vu" "$vs") $sw $(sum "$su" "$ss") $ow $(sum "$ou" "$os")" \
      >>"$work/$script.times"
    printf '%-7s run %d: varsek wall %s s CPU %s s, sqlite3 wall %s s CPU %s s%s\n' "$script" "$run" \
      "$vw" "$(sum "$vu" "$vs")" "$sw" "$(sum "$su" "$ss")" \
      "${other:+, other varsek wall $ow s CPU $(sum "$ou" "$os") s}"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
printf '%-40s %10s %10s %10s %10s %8s %8s\n' "script (median of $repeat runs, s)" "VARSEK" "SQLite" \
  "VARSEK CPU" "SQLite CPU" "ratio" "CPU ratio"
for script in point update report; do
  case $script in
    point) title="2,000 point queries by ID" ;;
    update) title="2,000 updates by ID" ;;
    report) title="report (count, GROUP BY, filters)" ;;
  esac
  t=$work/$script.times
  vw=$(cut -d' ' -f1 "$t" | median); vc=$(cut -d' ' -f2 "$t" | median)
  sw=$(cut -d' ' -f3 "$t" | median); sc=$(cut -d' ' -f4 "$t" | median)
  printf '%-40s %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f\n' "$title" "$vw" "$sw" "$vc" "$sc" \
    "$(echo "scale=4; $vw / $sw" | bc)" "$(echo "scale=4; $vc / $sc" | bc)"
  if [ -n "$other" ]; then
    ow=$(cut -d' ' -f5 "$t" | median); oc=$(cut -d' ' -f6 "$t" | median)
    printf '%-40s %10.3f %10s %10.3f %10s %8.2f %8.2f\n' "  other varsek, same script" "$ow" "" \
      "$oc" "" "$(echo "scale=4; $ow / $sw" | bc)" "$(echo "scale=4; $oc / $sc" | bc)"
  fi
done

# The workloads did the same work: as many rows printed by the point queries, the same contents
# after the updates (every script ran REPEAT times on each table).
status=0
vrows=$("$varsek" sql "$work/v" --csv -f "$work/point.sql" | tr -d '\r' | grep -cvx 'Name,Val' || true)
srows=$(sqlite3 -csv "$work/s.db" ".read $work/point.sql" | wc -l)
contents="SELECT COUNT(*), SUM(ID), SUM(Val), SUM(Grp) FROM big"
vsum=$("$varsek" sql "$work/v" --csv -c "$contents" | tr -d '\r' | tail -1)
ssum=$(sqlite3 -csv "$work/s.db" "$contents")
osum=$vsum
[ -z "$other" ] || osum=$("$other" sql "$work/o" --csv -c "$contents" | tr -d '\r' | tail -1)
echo
echo "point query rows: varsek $vrows, sqlite3 $srows; contents (count, sums): varsek $vsum, sqlite3 $ssum"
[ "$vrows" = "$srows" ] || { echo "POINT QUERY ROWS DIFFER"; status=1; }
[ "$vsum" = "$ssum" ] && [ "$osum" = "$vsum" ] || { echo "CONTENTS DIFFER${other:+ (other varsek: $osum)}"; status=1; }
exit $status
