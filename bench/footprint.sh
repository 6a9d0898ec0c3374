#!/usr/bin/env bash
# Footprint of each launcher flavour: its stripped size, and what it costs
# while resident, read from /proc: resident and anonymous memory (from
# smaps_rollup: the counters in status can lag far behind), threads, and CPU
# ticks and context switches over a window. Fails when a flavour is over its
# budget, or when hardening costs a flavour more anonymous memory over its
# unhardened build (flavour-unhardened, when measured too) than its budget.
# That cost leaves the stack out: where ASLR puts the stack's top moves its
# dirty pages by one either way from run to run, hardened or not.
# The flavour is the name of the launcher's directory.
#
# Usage: footprint.sh COMPANION_DIR STRIP LAUNCHER... (WINDOW=seconds, default 10)
set -euo pipefail
companion_dir=$(realpath "$1") strip=$2
shift 2
window=${WINDOW:-10}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

# Budgets, in kB: anonymous memory and resident set.
declare -A max_anonymous=([musl]=32 [glibc]=64) max_rss=([musl]=128 [glibc]=1024)
# What hardening may cost in anonymous memory, in pages. glibc's static-pie
# relocates its whole read-only-after-start segment at start-up, which a
# static glibc without PIE keeps partly clean: one page more than musl.
declare -A max_hardening_pages=([musl]=1 [glibc]=2)
# Stripped size of the musl flavour, in bytes: this machine's budget in the
# architectures' table.
max_musl_size=$("$(dirname "$0")/../tools/architectures" uname size |
  awk -F '\t' -v m="$(uname -m)" '(" " $2 " ") ~ (" " m " ") { print $3 }')
[ -n "$max_musl_size" ] || { echo "footprint: no size budget for $(uname -m) in the architectures' table" >&2; exit 1; }

field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
memory() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/smaps_rollup"; }
anonymous_outside_stack() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { stack = ($NF == "[stack]") } /^Anonymous:/ && !stack { kb += $2 } END { print kb + 0 }' \
    "/proc/$1/smaps"
}
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
switches() { echo $(($(field voluntary_ctxt_switches "$1") + $(field nonvoluntary_ctxt_switches "$1"))); }

page_kb=$(($(getconf PAGESIZE) / 1024))
declare -A anonymous_of=()
over=0
check() {  # check WHAT VALUE LIMIT
  if [ "$2" -gt "$3" ]; then
    echo "  over budget: $1 is $2, at most $3"
    over=1
  fi
}

printf '%-8s %11s %9s %10s %8s %10s %9s\n' flavour stripped Rss Anonymous threads "CPU ticks" switches
for launcher in "$@"; do
  launcher=$(realpath "$launcher")
  flavour=$(basename "$(dirname "$launcher")")
  "$strip" -o "$work/stripped" "$launcher"
  size=$(stat -c %s "$work/stripped")

  mkdir -p "$work/$flavour" && cp "$companion_dir/WatchBrisolmere" "$work/$flavour/"
  (cd "$work/$flavour" && exec "$launcher" -start </dev/null >/dev/null 2>&1) &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 500); do
    grep -q futex "/proc/$pid/wchan" 2>/dev/null && break
    sleep 0.01
  done
  grep -q futex "/proc/$pid/wchan" || { echo "$flavour: never became resident"; exit 1; }

  t0=$(ticks "$pid") s0=$(switches "$pid")
  sleep "$window"
  t1=$(ticks "$pid") s1=$(switches "$pid")
  rss=$(memory Rss "$pid") anonymous=$(memory Anonymous "$pid") threads=$(field Threads "$pid")
  printf '%-8s %9s B %6s kB %7s kB %8s %10s %9s\n' "$flavour" "$size" "$rss" "$anonymous" "$threads" \
    "$((t1 - t0))" "$((s1 - s0))"

  check threads "$threads" 1
  check "CPU ticks while resident" "$((t1 - t0))" 0
  check "context switches while resident" "$((s1 - s0))" 0
  [ -z "${max_anonymous[$flavour]:-}" ] || check "Anonymous (kB)" "$anonymous" "${max_anonymous[$flavour]}"
  [ -z "${max_rss[$flavour]:-}" ] || check "Rss (kB)" "$rss" "${max_rss[$flavour]}"
  [ "$flavour" != musl ] || check "stripped size (B)" "$size" "$max_musl_size"
  anonymous_of[$flavour]=$(anonymous_outside_stack "$pid")
done
for flavour in "${!anonymous_of[@]}"; do
  unhardened=${anonymous_of[$flavour-unhardened]:-}
  if [ -n "$unhardened" ]; then
    echo "$flavour: hardening costs $((anonymous_of[$flavour] - unhardened)) kB of Anonymous outside the stack"
    check "$flavour: Anonymous outside the stack over its unhardened build (kB)" "$((anonymous_of[$flavour] - unhardened))" \
      "$((${max_hardening_pages[$flavour]:-1} * page_kb))"
  fi
done
echo "(CPU ticks and context switches while resident, over ${window} s)"
exit "$over"
