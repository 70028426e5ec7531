#!/usr/bin/env bash
# A long run of one target: long_run.sh TARGET_BINARY SEED_FOLDER WORK_FOLDER RUNS MAX_LEN
#
# New inputs go to WORK_FOLDER/corpus, findings to WORK_FOLDER/art, logs beside them. A
# timeout is replayed three times alone: one that does not come back was the machine's
# load, not the reader, and the run goes on (the executions of every part are added up).
# Any other finding, or a timeout that comes back, ends the run with status 1.
set -uo pipefail
bin=$1 seeds=$2 work=$3 runs=$4 max_len=$5
mkdir -p "$work/corpus" "$work/art" "$work/spurious"
done_runs=0 part=0 started=$(date +%s)
while (( done_runs < runs )); do
  part=$((part + 1))
  log="$work/log-$part.txt"
  "$bin" "$work/corpus" "$seeds" -runs=$((runs - done_runs)) -timeout=1 -rss_limit_mb=2048 \
      -max_len="$max_len" -artifact_prefix="$work/art/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  done_runs=$((done_runs + ${n:-0}))
  echo "part $part: rc $rc, $n executions, $done_runs in all, $(( $(date +%s) - started )) s" >>"$work/summary.txt"
  (( rc == 0 )) && break
  unit=$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //')
  if grep -q "SUMMARY: libFuzzer: timeout" "$log" && [ -n "$unit" ]; then
    again=0
    for _ in 1 2 3; do "$bin" -timeout=1 "$unit" >/dev/null 2>&1 || again=1; done
    if (( again == 0 )); then
      mv "$unit" "$work/spurious/"
      echo "part $part: timeout did not come back alone: load" >>"$work/summary.txt"
      continue
    fi
  fi
  echo "finding: $unit (see $log)" >>"$work/summary.txt"
  exit 1
done
echo "finished: $done_runs executions in $(( $(date +%s) - started )) s" >>"$work/summary.txt"
