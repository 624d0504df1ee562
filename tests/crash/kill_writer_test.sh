#!/usr/bin/env bash
# Kills a writer with SIGKILL at a random moment of each operation and checks what it left:
#  - the table verifies clean, or repair makes it verify clean;
#  - every record whose post had returned before the kill is there, and every record is whole;
#  - an interrupted alter, optimize, add-index or EMPTY TABLE leaves the old table or the new
#    one complete (structure, record count and records), never a mixture, with no repair;
#  - an interrupted backup leaves its source untouched and a backup file that restores either
#    completely or not at all; an interrupted restore leaves the table it would replace intact
#    or the restored one complete.
# The kill moments come from a seeded generator: the seed is printed and --seed repeats a run.
#   kill_writer_test.sh --helper PATH --tool PATH --harness PATH [--runs N] [--seed N]
#                       [--ops "append fill test alter-field alter-index optimize add-index
#                              import backup restore txn sql-update sql-delete empty"]
# txn: transactions over two tables of the directory (crash_helper txn), which must be whole
# after the kill; sql-update, sql-delete: one statement with COMMIT INTERVAL 100, which must
# leave whole batches of 100 rows.
set -uo pipefail

helper= tool= harness= runs=3 seed=${VARSEK_CRASH_SEED:-$(( $(date +%s) % 100000 ))}
ops="append fill test alter-field alter-index optimize add-index import backup restore txn sql-update sql-delete empty"
while [ $# -gt 0 ]; do
  case "$1" in
    --helper) helper=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --harness) harness=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --ops) ops=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$helper" ] && [ -x "$tool" ] && [ -x "$harness" ] ||
  { echo "--helper, --tool and --harness are needed" >&2; exit 2; }
# A killed process leaks by definition; leak reports would only hide the real findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

work=$(mktemp -d /tmp/varsek-kill.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "kill test: seed $seed (--seed $seed repeats it), $runs kills per operation, in $work"
RANDOM=$seed

failures=0 known_8961=0 mixtures=0 repairs=0
declare -A bound
declare -A outcomes
note() { outcomes[$1]="${outcomes[$1]:-} $2"; }
fail() {
  echo "FAIL [$op run $run, kill after ${delay_ms} ms]: $*"
  failures=$((failures + 1))
  case "$*" in "KNOWN FAULT 8961"*) known_8961=$((known_8961 + 1)) ;; esac
  case "$*" in *MIXTURE*|*"not whole batches"*) mixtures=$((mixtures + 1)) ;; esac
  case "$*" in "needed repair"*|"not repairable"*) repairs=$((repairs + 1)) ;; esac
  note "$op" fail
}

create_crash_table() {  # DIR [TABLE]
  mkdir -p "$1"
  "$tool" create "$1" "${2:-crash}" --field id:Integer --field name:String:24 --field counter:Integer \
    --field note:Memo --primary id --index ByName:name --index ByCounter:counter >/dev/null
}

records() {  # DIR TABLE
  "$tool" count "$1" "$2" 2>&1 | awk '/^Records/ {print $NF}'
}

# The table's info without what every write changes (counters, times, file sizes).
structure() {  # DIR TABLE
  "$tool" info "$1" "$2" 2>&1 | grep -v -E '^  (Change counter|Last updated|Data  |Indexes  |BLOBs  )'
}

# Verify: a killed writer must leave every table clean, with no repair (the next open rolls
# an unfinished commit back). Prints clean, or what verify found and whether repair would
# mend it; status 0 only when the table verified clean.
settle() {  # DIR TABLE
  local out
  if out=$("$tool" verify "$1" "$2" 2>&1); then echo clean; return 0; fi
  local repair
  repair=$("$tool" repair "$1" "$2" 2>&1)
  if "$tool" verify "$1" "$2" >/dev/null 2>&1; then
    echo "needed repair (then clean): $(head -c 400 <<<"$out")"
  else
    echo "not repairable: verify: $(head -c 400 <<<"$out") / repair: $(head -c 400 <<<"$repair")"
  fi
  return 1
}

# Starts a command in the background, kills it with SIGKILL after a random time below the
# bound (milliseconds), reports whether it had finished already.
kill_at_random() {  # BOUND_MS COMMAND...
  local bound=$1; shift
  # Not before the program is up: a kill then would test nothing.
  local low=$((startup_ms < bound ? startup_ms : 0))
  delay_ms=$(( low + (RANDOM * 32768 + RANDOM) % (bound - low) ))
  "$@" >"$work/writer.out" 2>&1 &
  local pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  if kill -KILL "$pid" 2>/dev/null; then finished=no; else finished=yes; fi
  wait "$pid" 2>/dev/null
  writer_status=$?
  if [ $finished = yes ] && [ $writer_status -ne 0 ]; then
    fail "the writer failed before the kill: $(head -c 400 "$work/writer.out")"
  fi
}

# Milliseconds a command takes.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >"$work/timed.out" 2>&1 || { echo "reference run failed: $* : $(head -c 400 "$work/timed.out")" >&2; return 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 + 1 ))
}

# --- templates --------------------------------------------------------------------------------

# crash: 2400 records, every fifth deleted (holes for optimize to close).
tpl=$work/tpl
create_crash_table "$tpl"
"$helper" append "$tpl" crash "$work/tpl.log" 1 2400 >/dev/null || { echo "FAIL: template"; exit 1; }
"$helper" thin "$tpl" crash 5 || { echo "FAIL: template"; exit 1; }
# The ids still there, as the log of posted records that every later state must hold.
"$tool" dump "$tpl" crash | tail -n +2 | cut -d, -f1 >"$work/tpl.ids"
tpl_structure=$(structure "$tpl" crash)
# About the time a program needs to start and open a table.
startup_ms=$(time_ms "$tool" count "$tpl" crash)
tpl_dump=$("$tool" dump "$tpl" crash)

# vorgang, filled by the harness, for the harness test.
vorgang=$work/vorgang
mkdir -p "$vorgang"
"$harness" --headless --dir "$vorgang" --create fill >/dev/null ||
  { echo "FAIL: harness fill"; exit 1; }
vorgang_count=$(records "$vorgang" vorgang)

# Records to import: ids from 1000000 on, exported from a table of their own.
mkdir -p "$work/imp"
"$tool" create "$work/imp" crash --field id:Integer --field name:String:24 \
  --field counter:Integer --field note:Memo --primary id >/dev/null
"$helper" append "$work/imp" crash "$work/imp.log" 1000000 1500 >/dev/null
"$tool" export "$work/imp" crash "$work/import.csv" --fields id,name,counter >/dev/null

# crash plus tally, for the transactions over two tables.
tpl_txn=$work/tpl_txn
cp -r "$tpl" "$tpl_txn"
create_crash_table "$tpl_txn" tally

# The counters of crash, as the SQL statements change them: how many rows are at 1.
rows_at_one() {  # DIR
  "$tool" dump "$1" crash | tail -n +2 | cut -d, -f3 | grep -c '^1$'
}
tpl_rows=$(records "$tpl" crash)

fresh() {  # copy of a template as $db
  db=$work/run
  rm -rf "$db"
  cp -r "$1" "$db"
}

# --- the operations ---------------------------------------------------------------------------

# For alter, optimize and add-index: the outcome of a complete run, for comparison.
reference() {  # COMMAND... (run on a copy in $db)
  fresh "$tpl"
  bound[$op]=$(time_ms "$@") || exit 1
  new_structure=$(structure "$db" crash)
  new_dump=$("$tool" dump "$db" crash)
}

# The old table or the new one, complete.
old_or_new() {
  local now_structure now_dump
  if [ ! -e "$db/crash.dat" ]; then fail "the table is gone: $(ls "$db" | tr '\n' ' ')"; return; fi
  local state
  if ! state=$(settle "$db" crash); then fail "$state"; return; fi
  now_structure=$(structure "$db" crash)
  now_dump=$("$tool" dump "$db" crash)
  if [ "$now_structure" = "$tpl_structure" ] && [ "$now_dump" = "$tpl_dump" ]; then
    note "$op" "old/$state"
  elif [ "$now_structure" = "$new_structure" ] && [ "$now_dump" = "$new_dump" ]; then
    note "$op" "new/$state"
    # An emptied table has none of the posted records.
    [ "$op" = empty ] && return
  else
    fail "neither the old table nor the new one ($state): $(diff <(echo "$tpl_structure") <(echo "$now_structure") | head -20) $(diff <(echo "$new_structure") <(echo "$now_structure") | head -20)"
    return
  fi
  # Posted records are there and whole.
  local check
  check=$("$helper" check "$db" crash "$work/tpl.ids" 2>&1) || fail "$check"
}

run_op() {
  case "$op" in
    append)
      # The writer logs each id once its append has returned.
      fresh "$tpl"
      : >"$work/posted.log"
      cp "$work/tpl.ids" "$work/posted.log"
      kill_at_random "${bound[$op]}" "$helper" append "$db" crash "$work/posted.log" 5000 3000
      local state check
      if ! state=$(settle "$db" crash); then fail "$state"; return; fi
      check=$("$helper" check "$db" crash "$work/posted.log" 2>&1) || { fail "$check"; return; }
      note "$op" "$state"
      ;;
    fill)
      db=$work/run; rm -rf "$db"; mkdir -p "$db"
      "$harness" --headless --dir "$db" --create >/dev/null || { fail "harness --create"; return; }
      kill_at_random "${bound[$op]}" "$harness" --headless --dir "$db" fill
      local state count
      if ! state=$(settle "$db" vorgang); then fail "$state"; return; fi
      count=$(records "$db" vorgang)
      [ "$count" -le "$vorgang_count" ] || fail "fill left $count records"
      note "$op" "$state"
      ;;
    test)
      fresh "$vorgang"
      kill_at_random "${bound[$op]}" "$harness" --headless --dir "$db" test 1000 1
      local state count
      if ! state=$(settle "$db" vorgang); then fail "$state"; return; fi
      count=$(records "$db" vorgang)
      [ "$count" = "$vorgang_count" ] || fail "the test changed the record count to $count"
      note "$op" "$state"
      ;;
    alter-field | alter-index | optimize | add-index | empty)
      fresh "$tpl"
      kill_at_random "${bound[$op]}" "${op_command[@]}"
      [ $finished = yes ] && note "$op" finished
      old_or_new
      ;;
    import)
      fresh "$tpl"
      kill_at_random "${bound[$op]}" "$tool" import "$db" crash "$work/import.csv" --fields id,name,counter
      local state check count
      if ! state=$(settle "$db" crash); then fail "$state"; return; fi
      check=$("$helper" check "$db" crash "$work/tpl.ids" 2>&1) || { fail "$check"; return; }
      note "$op" "$state"
      ;;
    backup)
      fresh "$tpl"
      rm -f "$work/kill.vbk"
      kill_at_random "${bound[$op]}" "$tool" backup "$db" "$work/kill.vbk" --compression 1
      # The source is read, never written: it stays exactly as it was.
      local out
      out=$("$tool" verify "$db" crash 2>&1) || { fail "the source does not verify: $out"; return; }
      [ "$("$tool" dump "$db" crash)" = "$tpl_dump" ] || { fail "the source changed"; return; }
      # What is left of the backup restores completely or not at all.
      if [ -e "$work/kill.vbk" ]; then
        local into=$work/into
        rm -rf "$into"; mkdir -p "$into"
        if "$tool" restore "$into" "$work/kill.vbk" >"$work/restore.out" 2>&1 &&
          [ -e "$into/crash.dat" ]; then
          out=$("$tool" verify "$into" crash 2>&1) ||
            { fail "a restore of the interrupted backup gives a broken table: $out"; return; }
          [ "$("$tool" dump "$into" crash)" = "$tpl_dump" ] ||
            { fail "a restore of the interrupted backup gives other records"; return; }
          note "$op" restorable
        else
          local left
          left=$(ls "$into" | grep -v '^varsek.lck$' | tr '\n' ' ')
          [ -z "$left" ] || { fail "a failed restore of the interrupted backup left: $left"; return; }
          note "$op" unrestorable
        fi
      else
        note "$op" no-file
      fi
      ;;
    restore)
      # The directory holds an older version of the table (the first 100 records) and a table
      # the backup does not hold; the restore replaces the one and leaves the other alone.
      db=$work/run; rm -rf "$db"
      create_crash_table "$db"
      "$helper" append "$db" crash "$work/old.log" 1 100 >/dev/null
      "$tool" copy "$db" crash other >/dev/null
      kill_at_random "${bound[$op]}" "$tool" restore "$db" "$work/full.vbk"
      local out dump
      for table in crash other; do
        out=$("$tool" verify "$db" $table 2>&1) ||
          { fail "table $table does not verify after the interrupted restore: $(head -c 400 <<<"$out")"; return; }
      done
      [ "$("$tool" dump "$db" other)" = "$old_dump" ] || { fail "the other table changed"; return; }
      dump=$("$tool" dump "$db" crash)
      if [ "$dump" = "$old_dump" ]; then
        note "$op" old
      elif [ "$dump" = "$tpl_dump" ]; then
        note "$op" restored
      else
        fail "the table is neither the old one nor the restored one"
        return
      fi
      local left
      left=$(ls "$db" | grep -v -E '^(varsek\.lck|(crash|other)\.(dat|idx|blb))$' | tr '\n' ' ')
      [ -z "$left" ] || note "$op" "leftover:${left// /,}"
      ;;
    txn)
      fresh "$tpl_txn"
      : >"$work/rounds.log"
      kill_at_random "${bound[$op]}" "$helper" txn "$db" "$work/rounds.log" 40
      local state check
      for table in crash tally; do
        if ! state=$(settle "$db" $table); then fail "$table: $state"; return; fi
      done
      check=$("$helper" txncheck "$db" "$work/rounds.log" 2>&1) || { fail "$check"; return; }
      note "$op" "$state($(sed -n 's/^rounds \([0-9]*\).*/\1/p' <<<"$check" | tail -1))"
      ;;
    sql-update | sql-delete)
      fresh "$tpl"
      kill_at_random "${bound[$op]}" "$tool" sql "$db" -c "${sql_text[$op]}"
      local state changed
      if ! state=$(settle "$db" crash); then fail "$state"; return; fi
      if [ "$op" = sql-update ]; then
        changed=$(rows_at_one "$db")
      else
        changed=$((tpl_rows - $(records "$db" crash)))
      fi
      # Whole batches: a multiple of the interval, or every row the statement meant.
      if [ $((changed % 100)) -ne 0 ] && [ "$changed" -ne "${sql_all[$op]}" ]; then
        fail "not whole batches: $changed rows changed"
        return
      fi
      note "$op" "$state($changed)"
      ;;
  esac
}

declare -A sql_text sql_all
sql_text[sql-update]="UPDATE crash SET counter = 1 COMMIT INTERVAL 100"
sql_text[sql-delete]="DELETE FROM crash WHERE id > 600 COMMIT INTERVAL 100"

# Bounds of the kill moments: the time of a complete run of each operation.
for op in $ops; do
  case "$op" in
    append)
      fresh "$tpl"; bound[$op]=$(time_ms "$helper" append "$db" crash /dev/null 5000 3000) || exit 1 ;;
    fill)
      db=$work/run; rm -rf "$db"; mkdir -p "$db"
      bound[$op]=$(time_ms "$harness" --headless --dir "$db" --create fill) || exit 1 ;;
    test)
      fresh "$vorgang"; bound[$op]=$(time_ms "$harness" --headless --dir "$db" test 1000 1) || exit 1 ;;
    import)
      fresh "$tpl"
      bound[$op]=$(time_ms "$tool" import "$db" crash "$work/import.csv" --fields id,name,counter) || exit 1 ;;
    backup)
      fresh "$tpl"; rm -f "$work/kill.vbk"
      bound[$op]=$(time_ms "$tool" backup "$db" "$work/kill.vbk" --compression 1) || exit 1 ;;
    txn)
      fresh "$tpl_txn"; bound[$op]=$(time_ms "$helper" txn "$db" /dev/null 40) || exit 1 ;;
    sql-update | sql-delete)
      fresh "$tpl"
      bound[$op]=$(time_ms "$tool" sql "$db" -c "${sql_text[$op]}") || exit 1
      if [ "$op" = sql-update ]; then
        sql_all[$op]=$(rows_at_one "$db")
      else
        sql_all[$op]=$((tpl_rows - $(records "$db" crash)))
      fi ;;
    restore)
      "$tool" backup "$tpl" "$work/full.vbk" --compression 1 >/dev/null || exit 1
      db=$work/run; rm -rf "$db"; create_crash_table "$db"
      "$helper" append "$db" crash "$work/old.log" 1 100 >/dev/null
      old_dump=$("$tool" dump "$db" crash)
      bound[$op]=$(time_ms "$tool" restore "$db" "$work/full.vbk") || exit 1 ;;
  esac
done

for op in $ops; do
  case "$op" in
    alter-field) op_command=("$helper" alter "$work/run" crash field) ;;
    alter-index) op_command=("$helper" alter "$work/run" crash index) ;;
    optimize) op_command=("$tool" optimize "$work/run" crash --index ByCounter) ;;
    add-index) op_command=("$tool" add-index "$work/run" crash ByCounterName:counter,name) ;;
    empty) op_command=("$tool" sql "$work/run" -c "EMPTY TABLE crash") ;;
    *) op_command=() ;;
  esac
  if [ ${#op_command[@]} -gt 0 ]; then reference "${op_command[@]}"; fi
  echo "--- $op: $runs kills within ${bound[$op]} ms"
  for ((run = 1; run <= runs; ++run)); do
    run_op
  done
  echo "$op:${outcomes[$op]:-}"
done

echo "summary: $failures failures, mixtures $mixtures, repairs needed $repairs (seed $seed)"
[ $failures -eq 0 ] && echo PASS
[ $failures -eq 0 ]
