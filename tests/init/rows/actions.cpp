// The actions as a caller sees them: exit codes, signals to start and stop,
// restarts, many directories, and OpenWrt's script.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

// clang-format off
const std::vector<Row> kRows = {
  {"a companion that takes 3 s to end on SIGTERM: waited for, not killed", R"sh(
app /srv/a && list /srv/a
echo "linger 3" >/tmp/behaviour
act start && companions_started 1
t0=$(centiseconds)
act stop
t1=$(centiseconds)
[ -s /tmp/ended ] && echo "the companion ended by itself"
[ $((t1 - t0)) -ge 300 ] && [ $((t1 - t0)) -lt 1000 ] && echo "stop waited for it, less than 10 s"
)sh", "start: exit 0\nstop: exit 0\nthe companion ended by itself\nstop waited for it, less than 10 s\n"},

  {"the LSB's exit codes", R"sh(
app /srv/a && list /srv/a /srv/missing
act start
setpriv --reuid=1000 --regid=1000 --clear-groups "$script" stop 2>>/out/err
echo "stop by uid 1000: exit $?"
act reload
said start
printf 'DIRECTORIES="\n' >"$config"
act status
)sh", "start: exit 1\nstop by uid 1000: exit 4\nreload: exit 3\n"
    "not starting WatchBrisolmereD: /srv/missing does not exist\n"
    "start: exit 1\nstatus: exit 6\n"},

  {"the launcher gone: start and restart say that it is not installed, before any change; status and stop still act", R"sh(
app /srv/a && list /srv/a
mv "$launcher" /tmp/launcher
said start
said restart
act status
act stop
echo "$(records) records, $(ls "$records" 2>/dev/null | wc -l) files in $records"
)sh", "WatchBrisolmereD is not installed\nstart: exit 5\nWatchBrisolmereD is not installed\nrestart: exit 5\n"
    "status: exit 3\nstop: exit 0\n0 records, 1 files in /run/watchbrisolmered\n"},

  {"each signal to start, at any moment, leaves nothing that stop cannot end", R"sh(
app /srv/a && list /srv/a
for sig in INT TERM HUP QUIT KILL; do
  for delay in 0.005 0.02 0.04 0.08; do
    spawn "$script" start >/dev/null 2>&1
    sleep "$delay" && kill -s "$sig" $! 2>/dev/null
    wait
    "$script" stop >/dev/null 2>>/out/err || echo "$sig after $delay s: stop failed"
    [ "$(launchers)" = 0 ] || echo "$sig after $delay s: $(launchers) launchers left"
  done
done
echo "none left"
)sh", "none left\n"},

  {"each signal to a slow stop, then stop again", R"sh(
app /srv/a && list /srv/a
echo ignore-term >/tmp/behaviour
for sig in INT TERM HUP KILL; do
  rm -f /tmp/companions
  act start >/dev/null && companions_started 1
  group_id=$(launcher_pids)
  spawn "$script" stop 2>>/out/err
  sleep 0.5 && kill -s "$sig" $! && wait
  echo "$sig: $(act stop), left in the group: $(group "$group_id" | wc -l)"
done
)sh", "INT: stop: exit 0, left in the group: 0\nTERM: stop: exit 0, left in the group: 0\n"
    "HUP: stop: exit 0, left in the group: 0\nKILL: stop: exit 0, left in the group: 0\n"},

  {"start killed at once, and a second start", R"sh(
app /srv/a && list /srv/a
for round in 1 2 3 4 5; do
  spawn "$script" start 2>/dev/null
  sleep "0.0$round" && kill -KILL $!
  act start >/dev/null
  wait
  echo "$round: $(launchers) launcher, $(act status)"
  act stop >/dev/null
done
)sh", "1: 1 launcher, status: exit 0\n2: 1 launcher, status: exit 0\n3: 1 launcher, status: exit 0\n"
    "4: 1 launcher, status: exit 0\n5: 1 launcher, status: exit 0\n"},

  {"1,025 directories, the last listed again as DIR/: refused before any launcher runs; 1,024 listed, started", R"sh(
i=0 dirs=
while [ "$i" -lt 1024 ]; do dirs="$dirs /srv/d$i" && i=$((i + 1)); done
companion=$(cat /wbd/companion)
mkdir -p $dirs
for d in $dirs; do printf '%s\n' "$companion" >"$d/WatchBrisolmere"; done
chmod 0755 $dirs && for d in $dirs; do echo "$d/WatchBrisolmere"; done | xargs chmod 0755
list $dirs /srv/d1023/
said start
echo "$(launchers) launchers, $(records) records"
act status
act stop
i=0 same=
while [ "$i" -lt 512 ]; do same="$same /srv/d0 /srv//d0/" && i=$((i + 1)); done
list $same
act start
echo "1,024 spellings of one: $(launchers) launcher, $(records) record"
)sh", "not starting WatchBrisolmereD: more than 1024 directories, the most that it keeps records of\n"
    "start: exit 1\n0 launchers, 0 records\nstatus: exit 3\nstop: exit 0\n"
    "start: exit 0\n1,024 spellings of one: 1 launcher, 1 record\n"},

  {"restart of a running instance: a new launcher", R"sh(
app /srv/a && list /srv/a
act start
before=$(launcher_pids)
act restart
after=$(launcher_pids)
[ -n "$after" ] && [ "$after" != "$before" ] && echo "a new launcher"
echo "$(launchers) launcher, $(records) record"
)sh", "start: exit 0\nrestart: exit 0\na new launcher\n1 launcher, 1 record\n"},

  {"100 directories: all started, then reported within 1 s and stopped within 3 s", R"sh(
i=0 dirs=
while [ "$i" -lt 100 ]; do dirs="$dirs /srv/d$i" && i=$((i + 1)); done
app $dirs && list $dirs
act start
echo "$(launchers) launchers"
companions_started 100
began=$(centiseconds)
act status
reported=$(centiseconds)
act stop
stopped=$(centiseconds)
echo "$(launchers) launchers"
[ "$((reported - began))" -le 100 ] && echo "reported within 1 s" || echo "reported in $((reported - began)) cs"
[ "$((stopped - reported))" -le 300 ] && echo "stopped within 3 s" || echo "stopped in $((stopped - reported)) cs"
)sh", "start: exit 0\n100 launchers\nstatus: exit 0\nstop: exit 0\n0 launchers\nreported within 1 s\nstopped within 3 s\n"},

  {"three companions that ignore SIGTERM, stopped together within 15 s", R"sh(
app /srv/a /srv/b /srv/c && list /srv/a /srv/b /srv/c
echo ignore-term >/tmp/behaviour
act start && companions_started 3
began=$(centiseconds)
act stop
ended=$(centiseconds)
echo "$(launchers) launchers, $(companions) companions started"
[ "$((ended - began))" -le 1500 ] && echo "within 15 s" || echo "in $((ended - began)) cs"
)sh", "start: exit 0\nstop: exit 0\n0 launchers, 3 companions started\nwithin 15 s\n"},

  {"OpenWrt's script under rc.common: enable, boot, status, a stubborn stop, restart, shutdown, disable", R"sh(
openwrt
app /srv/a && list /srv/a
echo ignore-term >/tmp/behaviour
act enable
ls /etc/rc.d
/etc/rc.d/S99watchbrisolmered boot >/dev/null 2>>/out/err; echo "boot: exit $?"
companions_started 1
group_id=$(field "$(launcher_pids)" 5)
echo "$(launchers) launcher, $(group "$group_id" | wc -l) processes in its group"
act status
act stop
echo "$(launchers) launchers, $(group "$group_id" | wc -l) processes of its group left"
act status
act restart
echo "$(launchers) launcher"
/etc/rc.d/K01watchbrisolmered shutdown >/dev/null 2>>/out/err; echo "shutdown: exit $?"
echo "$(launchers) launchers"
act disable
echo "links left: $(ls /etc/rc.d | wc -l)"
)sh", "enable: exit 0\nK01watchbrisolmered\nS99watchbrisolmered\nboot: exit 0\n1 launcher, 3 processes in its group\n"
    "status: exit 0\nstop: exit 0\n0 launchers, 0 processes of its group left\nstatus: exit 3\nrestart: exit 0\n"
    "1 launcher\nshutdown: exit 0\n0 launchers\ndisable: exit 0\nlinks left: 0\n"},

  {"OpenWrt's script: reload refuses, as the SysV script does; shutdown gives up within 14 s while another action holds the lock, and stops within 14 s once it has waited 5 s for it", R"sh(
openwrt
app /srv/a && list /srv/a
echo ignore-term >/tmp/behaviour
act start && companions_started 1
before=$(launcher_pids)
act reload
[ "$(launcher_pids)" = "$before" ] && echo "the same launcher after reload"
shutdown_within() {
  (exec 9>"$records/instances.lock" && flock 9 && exec sleep "$1") &
  holder=$!
  sleep 0.5
  t0=$(centiseconds)
  /etc/rc.d/K01watchbrisolmered shutdown >/dev/null 2>>/out/err
  code=$?
  t=$(($(centiseconds) - t0))
  [ "$t" -lt 1400 ] && took="within 14 s" || took="in $t cs"
  echo "shutdown, the lock held for $1 s: exit $code, $took, $(launchers) launchers"
  kill -KILL "$holder" 2>/dev/null
  wait "$holder"
}
act enable
shutdown_within 1000
shutdown_within 5
)sh", "start: exit 0\nreload: exit 3\nthe same launcher after reload\nenable: exit 0\n"
    "shutdown, the lock held for 1000 s: exit 1, within 14 s, 1 launchers\n"
    "shutdown, the lock held for 5 s: exit 0, within 14 s, 0 launchers\n"},

  {"a start with nothing configured: no configuration file, or no directory listed, says so before any change, and restart stops all first", R"sh(
rm "$config"
said start
echo "record directories made: $(ls -d "$records" 2>/dev/null | wc -l)"
list
said start
app /srv/a && list /srv/a
act start && companions_started 1
list
said restart
echo "$(launchers) launchers"
)sh", "WatchBrisolmereD: not configured: its configuration file is missing or lists no directory in DIRECTORIES, so nothing is started\n"
    "start: exit 6\nrecord directories made: 0\n"
    "WatchBrisolmereD: not configured: its configuration file is missing or lists no directory in DIRECTORIES, so nothing is started\n"
    "start: exit 6\nstart: exit 0\n"
    "WatchBrisolmereD: not configured: its configuration file is missing or lists no directory in DIRECTORIES, so nothing is started\n"
    "restart: exit 6\n0 launchers\n"},
};
// clang-format on

WBD_TABLE_AREA(Actions, kRows);

}  // namespace
