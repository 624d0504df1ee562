#!/usr/bin/env bash
# Checks the layer order of the includes: a file includes only headers of its own layer or of a
# lower one. Prints every include against the order and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
# Rank of each layer, lowest first; framework stands beside the engine on platform and util.
declare -A rank=(
  [platform]=0 [engine/util]=1 [engine/storage]=2 [engine/core]=3 [engine/expr]=4
  [engine/cursor]=5 [engine/sql]=6 [engine/remote]=7 [server]=8
  [framework]=2 [components]=9 [harness]=10 [tools]=10 [capi]=10
)
layer_of() {
  case "$1" in
    engine/*) echo "$(cut -d/ -f1-2 <<<"$1")" ;;
    *) echo "${1%%/*}" ;;
  esac
}
violations=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  [[ -n "${rank[$from]:-}" ]] || continue
  while IFS= read -r included; do
    to=$(layer_of "$included")
    [[ -n "${rank[$to]:-}" ]] || continue
    bad=0
    if [[ "$from" == framework ]]; then
      [[ "$to" == platform || "$to" == engine/util || "$to" == framework ]] || bad=1
    elif [[ "$to" == framework ]]; then
      (( rank[$from] >= rank[components] )) || bad=1
    elif (( rank[$to] > rank[$from] )); then
      bad=1
    fi
    if ((bad)); then
      echo "$file includes $included (layer $to above $from)"
      violations=$((violations + 1))
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files platform engine framework components harness tools server capi | grep -E '\.(h|cpp)$')
echo "includes against the layer order: $violations"
((violations == 0))
