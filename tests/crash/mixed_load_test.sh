#!/usr/bin/env bash
# Mixed load: PROCESSES processes insert, modify, delete and read one table for SECONDS seconds,
# each counting its inserts and deletes; then the table must verify clean, every record must be
# whole, and its record count must be the starting count plus the inserts minus the deletes.
#   mixed_load_test.sh --helper PATH --tool PATH [--processes N] [--seconds S] [--seed N]
set -uo pipefail

helper= tool= processes=8 seconds=60 seed=${VARSEK_CRASH_SEED:-$(( $(date +%s) % 100000 ))}
while [ $# -gt 0 ]; do
  case "$1" in
    --helper) helper=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --processes) processes=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$helper" ] && [ -x "$tool" ] || { echo "--helper and --tool are needed" >&2; exit 2; }
[ "$processes" -ge 1 ] && [ "$processes" -le 8 ] || { echo "--processes takes 1 to 8" >&2; exit 2; }
# A leak report at exit would turn a worker's status into a failure of its own; the workers'
# engine objects live to the end of main, so leaks are not what this test looks for.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

work=$(mktemp -d /tmp/varsek-mixed.XXXXXX)
trap 'rm -rf "$work"' EXIT
db=$work/db
mkdir -p "$db"
echo "mixed load: $processes processes, $seconds s, seed $seed (--seed $seed repeats it), in $work"

"$tool" create "$db" load --field id:Integer --field name:String:24 --field counter:Integer \
  --field note:Memo --primary id --index ByName:name --index ByCounter:counter >/dev/null ||
  { echo "FAIL: create"; exit 1; }
# A starting stock of records for the first modifications and deletes.
"$helper" append "$db" load "$work/start.log" 1 300 || { echo "FAIL: starting records"; exit 1; }
start_count=300

pids=()
for ((p = 1; p <= processes; ++p)); do
  "$helper" mixed "$db" load "$seconds" "$p" "$seed" >"$work/worker$p.out" \
    2>"$work/worker$p.err" &
  pids+=($!)
done

failed=0 inserted=0 deleted=0
for ((p = 1; p <= processes; ++p)); do
  if ! wait "${pids[p - 1]}"; then
    echo "FAIL: process $p ended with an error:"
    cat "$work/worker$p.out" "$work/worker$p.err"
    failed=1
    continue
  fi
  line=$(tail -n 1 "$work/worker$p.out")
  echo "process $p: $line"
  read -r _ i _ d _ <<<"$line"
  inserted=$((inserted + i))
  deleted=$((deleted + d))
done
[ $failed -eq 0 ] || exit 1

expected=$((start_count + inserted - deleted))
echo "expected records: $start_count + $inserted - $deleted = $expected"
if ! "$tool" verify "$db" load >"$work/verify.out" 2>&1; then
  echo "FAIL: verify after the mixed load:"
  cat "$work/verify.out"
  exit 1
fi
count=$("$tool" count "$db" load 2>&1 | awk '/^Records/ {print $NF}')
check=$("$helper" check "$db" load 2>&1)
echo "count: $count; check: $check"
if [ "$count" != "$expected" ]; then
  echo "FAIL: the table holds $count records, the processes' counts give $expected"
  exit 1
fi
case "$check" in
  "records $expected posted 0 problems 0") ;;
  *) echo "FAIL: the records read back are not whole:"; echo "$check"; exit 1 ;;
esac
echo "PASS"
