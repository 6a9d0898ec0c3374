#!/usr/bin/env bash
# Footprint of each launcher flavour: its stripped size, and what it costs
# while resident, read from /proc: resident and anonymous memory, threads,
# and CPU ticks and context switches over a window.
#
# Usage: footprint.sh COMPANION_DIR STRIP LAUNCHER... (WINDOW=seconds, default 10)
set -euo pipefail
companion_dir=$(realpath "$1") strip=$2
shift 2
window=${WINDOW:-10}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
switches() { echo $(($(field voluntary_ctxt_switches "$1") + $(field nonvoluntary_ctxt_switches "$1"))); }

printf '%-40s %10s %9s %10s %8s %10s %9s\n' launcher "stripped" "VmRSS" "RssAnon" threads "CPU ticks" switches
for launcher in "$@"; do
  launcher=$(realpath "$launcher")
  name=$(basename "$(dirname "$launcher")")/$(basename "$launcher")
  "$strip" -o "$work/stripped" "$launcher"
  size=$(stat -c %s "$work/stripped")

  dir="$work/$(basename "$(dirname "$launcher")")"
  mkdir -p "$dir" && cp "$companion_dir/WatchBrisolmere" "$dir/"
  (cd "$dir" && exec "$launcher" -start </dev/null >/dev/null 2>&1) &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 500); do
    grep -q futex "/proc/$pid/wchan" 2>/dev/null && break
    sleep 0.01
  done
  grep -q futex "/proc/$pid/wchan" || { echo "$name: never became resident"; exit 1; }

  t0=$(ticks "$pid") s0=$(switches "$pid")
  sleep "$window"
  t1=$(ticks "$pid") s1=$(switches "$pid")
  printf '%-40s %8s B %6s kB %7s kB %8s %10s %9s\n' "$name" "$size" "$(field VmRSS "$pid")" \
    "$(field RssAnon "$pid")" "$(field Threads "$pid")" "$((t1 - t0))" "$((s1 - s0))"
done
echo "(CPU ticks and context switches while resident, over ${window} s)"
