// The init script over a table of rows, each an attack or a race that the
// script and its guard program must hold against. Each row runs in a world
// of its own (tests/init/world.hpp), with a launcher whose delay is one
// second. The row's shell script (tests/init/table/lib and the row's
// lines) drives the script and prints what it sees; the row passes when
// that is the text the row expects. Every row runs three times: with
// Debian's dash and tools; with BusyBox's sh and applets in place of
// Debian's; and in OpenWrt's userland, a stock router's BusyBox (the path in
// WBD_TEST_OPENWRT_BUSYBOX, as tests/openwrt/userland builds it) with
// nothing else where the script looks. Needs root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "init/world.hpp"

namespace {

struct Row {
  const char* name;
  std::string lines;     // the row's shell lines, after the table's lib
  std::string expected;  // what they must print
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A full /run, with and without cgroup v2: without, the stop cut short
// leaves only its mark in the record to prove the rest of the session by.
const std::string kFullRun = R"sh(
app /srv/a /srv/b && list /srv/a /srv/b
left() { for p in /proc/[0-9]*; do readlink "$p/cwd"; done 2>/dev/null | grep -c '^/srv/'; }
act start && companions_started 2
dd if=/dev/zero of=/run/full bs=4096 2>/dev/null
echo x 2>/dev/null >/run/x || echo "not a byte more" && rm -f /run/x
act stop
echo "no space: $(launchers) launchers, $(left) processes in the directories, $(records) records"
rm /run/full /tmp/companions && echo ignore-term >/tmp/behaviour
act start && companions_started 2
mount -o remount,nr_inodes=32 /run
i=0
while true >"/run/i$i"; do i=$((i + 1)); done 2>/dev/null
true 2>/dev/null >/run/extra || echo "not a file more"
spawn $run "$script" stop 2>>/out/err
sleep 0.5 && kill -KILL $! && wait
act stop
echo "no inodes: $(launchers) launchers, $(left) processes in the directories, $(records) records"
)sh";
const std::string kFullRunSays =
    "start: exit 0\nnot a byte more\nstop: exit 0\nno space: 0 launchers, 0 processes in the directories, 0 records\n"
    "start: exit 0\nnot a file more\nstop: exit 0\nno inodes: 0 launchers, 0 processes in the directories, 0 records\n";

// A hard limit on descriptors too low for a pidfd per instance, that root
// may not raise, as in a container: those past the room are proved and
// signalled by PID, as before Linux 5.3.
const std::string kLowLimit = R"sh(
i=0 dirs=
while [ "$i" -lt 80 ]; do dirs="$dirs /srv/d$i" && i=$((i + 1)); done
app $dirs && list $dirs
low() { setpriv --bounding-set=-sys_resource prlimit --nofile=64:64 $run "$script" "$1" >/dev/null 2>>/out/err; }
low start
echo "start: exit $?, $(launchers) launchers"
low status
echo "status: exit $?"
low stop
echo "stop: exit $?, $(launchers) launchers, $(records) records"
)sh";
const std::string kLowLimitSays = "start: exit 0, 80 launchers\nstatus: exit 0\nstop: exit 0, 0 launchers, 0 records\n";

// clang-format off
const std::vector<Row> kRows = {
  {"a listed path through a link that another account owns", R"sh(
mkdir -p /srv/home/alice && app /srv/a && chown 1000 /srv/home/alice
ln -s /srv/a /srv/home/alice/app && chown -h 1000 /srv/home/alice/app
list /srv/home/alice/app
said start
echo "launchers: $(launchers)"
)sh", "not starting WatchBrisolmereD: /srv/home/alice is owned by uid 1000, not root\n"
    "start: exit 1\nlaunchers: 0\n"},

  {"records root's alone, whatever the caller's umask", R"sh(
app /srv/a && list /srv/a
(umask 000 && act start)
stat -c '%a %u' "$records" "$records"/*.pid
)sh", "start: exit 0\n700 0\n600 0\n"},

  {"a zombie launcher, its companion left: not proved, and ended by its control group", R"sh(
app /srv/a && list /srv/a
/wbd/subreaper "$script" start 2>>/out/err &
companions_started 1
pid=$(launcher_pids)
kill -KILL "$pid" && sleep 0.2
echo "the launcher: state $(field "$pid" 3)"
act status
act stop
echo "$(records) records"
)sh", "the launcher: state Z\nstatus: exit 1\nstop: exit 0\n0 records\n"},

  {"a launcher started by hand that leads its group but not its session, in the recorded directory", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
cd /srv/a
perl -e 'setpgrp(0, 0); exec "/usr/bin/WatchBrisolmereD", "-startdv" or die' </dev/null >/dev/null 2>&1 &
by_hand=$!
cd /
sleep 0.2 && forge "$by_hand"
act stop
kill -0 "$by_hand" && echo "the launcher by hand runs"
)sh", "start: exit 0\nstop: exit 1\nthe launcher by hand runs\n"},

  {"without cgroup v2, a record whose group line names a stranger's group", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
act start && companions_started 1
setsid sleep 1000 &
stranger=$!
record=$(echo "$records"/*.pid)
lines=$(sed "3s/.*/$stranger/" "$record") && printf '%s\n' "$lines" >"$record"
act stop
kill -0 "$stranger" && echo "the stranger runs"
echo "$(launchers) launcher"
)sh", "start: exit 0\nstop: exit 1\nthe stranger runs\n1 launcher\n"},

  {"without cgroup v2, the group's ID taken again by a stranger after a stop cut short", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
echo "linger 1" >/tmp/behaviour
act start && companions_started 1
group_id=$(launcher_pids)
spawn $run "$script" stop 2>>/out/err
sleep 0.3 && kill -KILL $! && wait
while kill -0 "-$group_id" 2>/dev/null; do :; done
stranger_at "$group_id"
act stop
[ "$stranger" = "$group_id" ] && echo "the stranger has the group's ID"
kill -0 "$stranger" && echo "the stranger runs"
)sh", "start: exit 0\nstop: exit 1\nthe stranger has the group's ID\nthe stranger runs\n"},

  {"a record that names another process", R"sh(
app /srv/a && list /srv/a
act start
setsid sleep 1000 &
stranger=$!
sleep 0.2 && forge "$stranger"
said stop | sed "s/ $stranger / STRANGER /"
kill -0 "$stranger" && echo "the stranger runs"
)sh", "start: exit 0\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: process STRANGER is not the launcher that it records\n"
    "stop: exit 1\nthe stranger runs\n"},

  {"a record that names PID 1", R"sh(
app /srv/a && list /srv/a
act start
forge 1
said stop
echo "the row runs, with $(launchers) launcher"
)sh", "start: exit 0\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it names process 1 in group 1\n"
    "stop: exit 1\nthe row runs, with 1 launcher\n"},

  {"a record that is a symbolic link", R"sh(
app /srv/a && list /srv/a
echo secret >/etc/secret
mkdir -m 0700 "$records"
ln -s /etc/secret "$(record_of /srv/a)"
said start
cat /etc/secret
echo "launchers: $(launchers)"
)sh", "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: a record must be a file of root's that no other account can write\n"
    "not starting WatchBrisolmereD: /srv/a: see the line above\nstart: exit 1\nsecret\nlaunchers: 0\n"},

  {"a record directory that others can write", R"sh(
app /srv/a && list /srv/a
mkdir -m 0777 "$records"
said start
said stop
echo "launchers: $(launchers)"
)sh", "WatchBrisolmereD: refusing /run/watchbrisolmered: it is owned by uid 0 with mode 777, not root's and writable by no one else\n"
    "start: exit 1\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered: it is owned by uid 0 with mode 777, not root's and writable by no one else\n"
    "stop: exit 1\nlaunchers: 0\n"},

  {"two starts at once, five times", R"sh(
app /srv/a && list /srv/a
for round in 1 2 3 4 5; do
  act start >/dev/null & act start >/dev/null & wait
  echo "$round: $(launchers) launcher, $(records) record; $(act stop)"
done
)sh", "1: 1 launcher, 1 record; stop: exit 0\n2: 1 launcher, 1 record; stop: exit 0\n"
    "3: 1 launcher, 1 record; stop: exit 0\n4: 1 launcher, 1 record; stop: exit 0\n"
    "5: 1 launcher, 1 record; stop: exit 0\n"},

  {"a start during a slow stop", R"sh(
app /srv/a && list /srv/a
echo ignore-term >/tmp/behaviour
act start && companions_started 1
act stop >/tmp/stop &
sleep 1 && act start
wait && cat /tmp/stop
echo "$(launchers) launcher, $(records) record"
act status
)sh", "start: exit 0\nstart: exit 0\nstop: exit 0\n1 launcher, 1 record\nstatus: exit 0\n"},

  {"start, stop and restart in loops at once, 20 rounds each", R"sh(
app /srv/a && list /srv/a
round=0
while [ "$round" -lt 20 ]; do act start && act stop; round=$((round + 1)); done >/dev/null &
round=0
while [ "$round" -lt 20 ]; do act restart; round=$((round + 1)); done >/dev/null &
wait
act start
echo "$(launchers) launcher, $(records) record"
act status
act stop
echo "$(launchers) launchers, $(records) records"
act status
)sh", "start: exit 0\n1 launcher, 1 record\nstatus: exit 0\nstop: exit 0\n0 launchers, 0 records\nstatus: exit 3\n"},

  {"a record that cannot be written", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 "$records"
dd if=/dev/zero of=/run/full bs=4096 2>/dev/null
act start
echo "launchers: $(launchers)"
)sh", "start: exit 1\nlaunchers: 0\n"},

  {"one directory spelled five ways", R"sh(
app /srv/a && ln -s a /srv/link
list /srv/a /srv/a/ //srv//a /srv/./a /srv/link
act start
companions_started 1 && sleep 1.5
echo "$(launchers) launcher, $(records) record, $(companions) companion"
)sh", "start: exit 0\n1 launcher, 1 record, 1 companion\n"},

  {"a directory whose physical path has a newline, which a record cannot hold", R"sh(
d=$(printf '/srv/a\nb') && app "$d" && ln -s "$d" /srv/link
list /srv/link
said start
echo "launchers: $(launchers)"
)sh",
   "not starting WatchBrisolmereD: /srv/link: its physical path has a newline in it\nstart: exit 1\nlaunchers: 0\n"},

  {"a listed path longer than Linux takes", R"sh(
app /srv/a && list "/srv$(printf '/.%.0s' $(seq 2100))/a" /srv/a
said start | sed 's|/srv[/.]*|LONG|'
echo "launchers: $(launchers)"
)sh", "not starting WatchBrisolmereD: LONG is longer than 4095 bytes, the longest path Linux takes\n"
    "start: exit 1\nlaunchers: 1\n"},

  {"a directory no longer listed", R"sh(
app /srv/a /srv/b && list /srv/a /srv/b
act start
list /srv/a
act status
act stop
echo "$(launchers) launchers, $(records) records"
)sh", "start: exit 0\nstatus: exit 0\nstop: exit 0\n0 launchers, 0 records\n"},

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

  {"without cgroup v2, start after a stop cut short", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
echo ignore-term >/tmp/behaviour
act start && companions_started 1
group_id=$(launcher_pids)
spawn $run "$script" stop 2>>/out/err
sleep 0.5 && kill -KILL $! && wait
said start
echo "$(launchers) launchers, $(group "$group_id" | wc -l) left in the old group, $(records) record"
act stop
echo "$(launchers) launchers, $(group "$group_id" | wc -l) left in the old group, $(records) records"
)sh", "start: exit 0\nnot starting WatchBrisolmereD: /srv/a: a stop was cut short while its launcher's group still runs: "
    "stop again\nstart: exit 1\n0 launchers, 2 left in the old group, 1 record\nstop: exit 0\n"
    "0 launchers, 0 left in the old group, 0 records\n"},

  {"without cgroup v2, a stranger that takes the group's ID once the group has ended", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
echo linger >/tmp/behaviour
act start && companions_started 1
group_id=$(field "$(launcher_pids)" 5)
act stop >/tmp/stop &
stop=$!
while kill -0 "-$group_id" 2>/dev/null; do :; done
stranger_at "$group_id"  # the group's ID, for a new session leader
wait "$stop" && cat /tmp/stop
[ "$stranger" = "$group_id" ] && echo "the stranger has the group's ID"
kill -0 "$stranger" && echo "the stranger runs"
)sh", "start: exit 0\nstop: exit 0\nthe stranger has the group's ID\nthe stranger runs\n"},

  {"started with nothing open but the null device, and no signal ignored", R"sh(
app /srv/a && list /srv/a
timeout 10 sh -c 'out=$("$0" start 3>&1 4>&1) && echo "start returned"' "$script"
pid=$(launcher_pids)
echo "descriptors: $(ls "/proc/$pid/fd" | sort -n | tr '\n' ' ')"
for fd in 0 1 2; do readlink "/proc/$pid/fd/$fd"; done | sort -u
grep -E '^Sig(Blk|Ign)' "/proc/$pid/status"
)sh", "start returned\ndescriptors: 0 1 2 \n/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},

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

  {"a launcher killed by hand, its companion left: ended by its control group", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
pid=$(launcher_pids)
group_id=$(field "$pid" 5)
kill -KILL "$pid" && sleep 0.2
act status
said stop | grep -c 'remain: stop ends them'
echo "left in the group: $(group "$group_id" | wc -l)"
act status
)sh", "start: exit 0\nstatus: exit 1\n1\nleft in the group: 0\nstatus: exit 3\n"},

  {"without cgroup v2, a launcher killed by hand, its companion left: not ended, which it cannot prove", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
act start && companions_started 1
pid=$(launcher_pids)
group_id=$(field "$pid" 5)
kill -KILL "$pid" && sleep 0.2
act status
said stop | grep -c 'cannot be proved to be its own'
echo "left in the group: $(group "$group_id" | wc -l)"
kill -TERM "-$group_id" && sleep 0.5
act stop
act status
)sh", "start: exit 0\nstatus: exit 1\n1\nleft in the group: 2\nstop: exit 0\nstatus: exit 3\n"},

  {"companions that daemonize, call setsid, or move to a group of their own, and a daemon that ignores SIGTERM: each ended by stop, its control group removed", R"sh(
app /srv/a && list /srv/a
for how in daemon setsid setpgid "daemon stubborn"; do
  : >/tmp/left && : >/tmp/companions && echo "leave $how" >/tmp/behaviour
  act start && companions_started 1
  n=0
  while [ "$(left_behind)" -lt 1 ] && [ "$n" -lt 100 ]; do sleep 0.1 && n=$((n + 1)); done
  before="$(left_behind) left behind and $(group_count) control group before stop"
  t0=$(centiseconds)
  act stop
  t1=$(centiseconds)
  echo "$how: $before, $(left_behind) and $(group_count) after; $(launchers) launchers, $(records) records"
done
[ $((t1 - t0)) -ge 1000 ] && [ $((t1 - t0)) -lt 1300 ] && echo "the stubborn one, in 10 s and less than 13"
)sh", "start: exit 0\nstop: exit 0\ndaemon: 1 left behind and 1 control group before stop, 0 and 0 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetsid: 1 left behind and 1 control group before stop, 0 and 0 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetpgid: 1 left behind and 1 control group before stop, 0 and 0 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\ndaemon stubborn: 1 left behind and 1 control group before stop, 0 and 0 after; 0 launchers, 0 records\n"
    "the stubborn one, in 10 s and less than 13\n"},

  {"companions in a control group made inside their own, one and two groups down, ending on SIGTERM and ignoring it: each ended, every group removed", R"sh(
app /srv/a && list /srv/a
echo "${groups%/*}" >/tmp/hierarchy
in_directory() { for p in /proc/[0-9]*; do readlink "$p/cwd"; done 2>/dev/null | grep -c '^/srv/a$'; }
for how in inner "inner stubborn" inner/deeper "inner/deeper stubborn"; do
  : >/tmp/companions && echo "subgroup $how" >/tmp/behaviour
  act start && companions_started 1
  members() { cat "$groups"/*-*/"${how% *}"/cgroup.procs 2>/dev/null | wc -l | tr -d ' '; }
  n=0
  while [ "$(members)" -lt 2 ] && [ "$n" -lt 100 ]; do sleep 0.1 && n=$((n + 1)); done
  before="$(members) processes in $(echo "$how" | cut -d' ' -f1)"
  act status
  t0=$(centiseconds)
  act stop
  t=$(($(centiseconds) - t0))
  if [ "$t" -lt 300 ]; then took="at once"; elif [ "$t" -ge 1000 ] && [ "$t" -lt 1300 ]; then took="in 10 s"; else took="in $t cs"; fi
  echo "$how: $before, ended $took; $(in_directory) processes left, $(group_count) control groups, $(launchers) launchers, $(records) records"
done
)sh", "start: exit 0\nstatus: exit 0\nstop: exit 0\n"
    "inner: 2 processes in inner, ended at once; 0 processes left, 0 control groups, 0 launchers, 0 records\n"
    "start: exit 0\nstatus: exit 0\nstop: exit 0\n"
    "inner stubborn: 2 processes in inner, ended in 10 s; 0 processes left, 0 control groups, 0 launchers, 0 records\n"
    "start: exit 0\nstatus: exit 0\nstop: exit 0\n"
    "inner/deeper: 2 processes in inner/deeper, ended at once; 0 processes left, 0 control groups, 0 launchers, 0 records\n"
    "start: exit 0\nstatus: exit 0\nstop: exit 0\n"
    "inner/deeper stubborn: 2 processes in inner/deeper, ended in 10 s; 0 processes left, 0 control groups, 0 launchers, 0 records\n"},

  {"a guard in a cgroup namespace below the hierarchy's root, as in a container: its groups inside its namespace, the companion ended at once", R"sh(
mkdir -p /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir /sys/fs/cgroup/container && echo $$ >/sys/fs/cgroup/container/cgroup.procs
run="unshare --cgroup"
app /srv/a && list /srv/a
act start && companions_started 1
echo "groups made at the hierarchy's root: $(ls -d /sys/fs/cgroup/watchbrisolmered 2>/dev/null | wc -l)"
echo "in the namespace's: $(ls -d /sys/fs/cgroup/container/watchbrisolmered/*-* 2>/dev/null | wc -l)"
t0=$(centiseconds)
act stop
[ $(($(centiseconds) - t0)) -lt 300 ] && echo "ended at once" || echo "ended in $(($(centiseconds) - t0)) cs"
echo "$(launchers) launchers, $(records) records"
)sh", "start: exit 0\ngroups made at the hierarchy's root: 0\nin the namespace's: 1\nstop: exit 0\nended at once\n"
    "0 launchers, 0 records\n"},

  {"OpenRC's service group inside a group of another account's: start refused, and stop once started", R"sh(
mkdir -p /sys/fs/cgroup && mount -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir -p /sys/fs/cgroup/a/openrc.watchbrisolmered && echo $$ >/sys/fs/cgroup/a/openrc.watchbrisolmered/cgroup.procs
app /srv/a && list /srv/a
chown 1000 /sys/fs/cgroup/a
act start
echo "another account's group above: $(launchers) launchers"
chown 0 /sys/fs/cgroup/a && chmod g+w /sys/fs/cgroup/a
act start
echo "its group's write bit above: $(launchers) launchers"
chmod g-w /sys/fs/cgroup/a
act start && companions_started 1
echo "in $(ls -d /sys/fs/cgroup/a/openrc.watchbrisolmered/*-* | sed 's|.*/a/||; s|/[0-9]*-[0-9]*$|/ID|')"
chown 1000 /sys/fs/cgroup/a
act stop
echo "$(launchers) launcher"
chown 0 /sys/fs/cgroup/a
act stop
echo "$(launchers) launchers"
)sh", "start: exit 1\nanother account's group above: 0 launchers\nstart: exit 1\nits group's write bit above: 0 launchers\n"
    "start: exit 0\nin openrc.watchbrisolmered/ID\nstop: exit 1\n1 launcher\nstop: exit 0\n0 launchers\n"},

  {"a control group that cannot be joined: the start refused, naming the group and why", R"sh(
app /srv/a && list /srv/a
act start && act stop
mkdir "$groups/$(stat -c '%d-%i' /srv/a)" "$groups/threads" && echo threaded >"$groups/threads/cgroup.type"
said start | sed 's|/[0-9]*-[0-9]* |/ID |'
echo "$(launchers) launchers, $(records) records, $(group_count) control groups"
rmdir "$groups/threads"
act start
echo "$(launchers) launcher"
)sh", "start: exit 0\nstop: exit 0\n"
    "not starting WatchBrisolmereD: /srv/a: its control group /watchbrisolmered/ID cannot be joined: Operation not supported\n"
    "start: exit 1\n0 launchers, 0 records, 0 control groups\nstart: exit 0\n1 launcher\n"},

  {"a temporary record left by a start killed before its rename: removed by the next action", R"sh(
app /srv/a && list /srv/a
act start
(umask 077 && echo 1 >"$records/new.99999.1-2")
act status
echo "temporary records left: $(ls "$records" | grep -c '^new\.')"
act stop
)sh", "start: exit 0\nstatus: exit 0\ntemporary records left: 0\nstop: exit 0\n"},

  {"a control group of another account's, or that its group can write; one with processes that no record names; the groups' base of another account's, or that its group can write", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
group=$(echo "$groups"/*-*)
chown 1000 "$group"
act stop
echo "another account's: $(launchers) launcher"
chown 0 "$group" && chmod g+w "$group"
act stop
echo "its group's write bit: $(launchers) launcher"
chmod g-w "$group"
rm "$records"/*.pid
act start
echo "processes that no record names: $(launchers) launcher"
echo 1 >"$group/cgroup.kill" && sleep 0.3
act start
echo "once empty: $(launchers) launcher"
act stop
chown 1000 "$groups"
act start
echo "a base of another account's: $(launchers) launcher"
chown 0 "$groups" && chmod g+w "$groups"
act start
echo "a base that its group can write: $(launchers) launcher"
)sh", "start: exit 0\nstop: exit 1\nanother account's: 1 launcher\nstop: exit 1\nits group's write bit: 1 launcher\n"
    "start: exit 1\nprocesses that no record names: 1 launcher\nstart: exit 0\nonce empty: 1 launcher\nstop: exit 0\n"
    "start: exit 1\na base of another account's: 0 launcher\nstart: exit 1\na base that its group can write: 0 launcher\n"},

  {"without cgroup v2, the session is the instance: a setpgid companion ended; a daemon(3) or setsid one leaves it", R"sh(
run="/wbd/without cgroup2"
app /srv/a && list /srv/a
for how in daemon setsid setpgid; do
  : >/tmp/left && : >/tmp/companions && echo "leave $how" >/tmp/behaviour
  act start && companions_started 1
  n=0
  while [ "$(left_behind)" -lt 1 ] && [ "$n" -lt 100 ]; do sleep 0.1 && n=$((n + 1)); done
  before=$(left_behind)
  act stop
  echo "$how: $before left behind before stop, $(left_behind) after; $(launchers) launchers, $(records) records"
  kill $(cat /tmp/left) 2>/dev/null
done
)sh", "start: exit 0\nstop: exit 0\ndaemon: 1 left behind before stop, 1 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetsid: 1 left behind before stop, 1 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetpgid: 1 left behind before stop, 0 after; 0 launchers, 0 records\n"},

  {"an action waits for another, and goes on once that one is killed", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 "$records"
(exec 9>"$records/instances.lock" && flock 9 && exec sleep 1000) &
holder=$!
sleep 0.5
act start >/tmp/start &
sleep 1.5
echo "while another action holds the lock: $(launchers) launchers"
kill -KILL "$holder" && wait && cat /tmp/start
echo "$(launchers) launcher"
)sh", "while another action holds the lock: 0 launchers\nstart: exit 0\n1 launcher\n"},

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

  {"/run made read-only once started: status reads it, stop ends it", R"sh(
app /srv/a && list /srv/a
act start
mount -o remount,ro /run
timeout 10 "$script" status >/dev/null 2>>/out/err
echo "status: exit $?"
timeout 10 "$script" stop >/dev/null 2>>/out/err
echo "stop: exit $?, $(launchers) launchers"
mount -o remount,rw /run
act stop
)sh", "start: exit 0\nstatus: exit 0\nstop: exit 0, 0 launchers\nstop: exit 0\n"},

  {"no /run, as OpenWrt lays it out: the records in /var/run, through /var to /tmp/run; a place on the way that another account could replace, refused", R"sh(
openwrt_layout
app /srv/a && list /srv/a
act start && companions_started 1
echo "$(launchers) launcher, $(ls /tmp/run/watchbrisolmered | grep -c '\.pid$') record in /tmp/run"
act status
act stop
echo "$(launchers) launchers, $(records) records"
refused() {
  said start
  echo "$(launchers) launchers"
}
umount "$records/cgroup" 2>/dev/null
rm -r /tmp/run && refused
mkdir -m 0755 /tmp/run && chown 1000 /tmp/run && refused
rmdir /tmp/run && mkdir /tmp/elsewhere && ln -s elsewhere /tmp/run && chown -h 1000 /tmp/run && refused
rm /tmp/run && mkdir -m 0777 /tmp/run && refused
chmod 0755 /tmp/run && chmod 0777 /tmp && refused
chmod 1777 /tmp && chown 1000 /tmp && refused
chown 0 /tmp && act start && act stop
)sh", "start: exit 0\n1 launcher, 1 record in /tmp/run\nstatus: exit 0\nstop: exit 0\n0 launchers, 0 records\n"
    "WatchBrisolmereD: there is neither /run nor /var/run for its records\nstart: exit 1\n0 launchers\n"
    "WatchBrisolmereD: refusing /var/run: run in /tmp, which others can write to (mode 1777), is owned by uid 1000, not root\n"
    "start: exit 1\n0 launchers\n"
    "WatchBrisolmereD: refusing /var/run: run in /tmp, which others can write to (mode 1777), is owned by uid 1000, not root\n"
    "start: exit 1\n0 launchers\n"
    "WatchBrisolmereD: refusing /var/run/watchbrisolmered: /tmp/run is writable by others without the sticky bit (mode 777)\n"
    "start: exit 1\n0 launchers\n"
    "WatchBrisolmereD: refusing /var/run: /tmp is writable by others without the sticky bit (mode 777)\n"
    "start: exit 1\n0 launchers\n"
    "WatchBrisolmereD: refusing /var/run: /tmp is owned by uid 1000, not root\nstart: exit 1\n0 launchers\n"
    "start: exit 0\nstop: exit 0\n"},

  {"a full /run, by space, then by inodes with a stubborn companion and a stop cut short", kFullRun, kFullRunSays},
  {"without cgroup v2, a full /run, by space, then by inodes with a stubborn companion and a stop cut short",
   "run=\"/wbd/without cgroup2\"" + kFullRun, kFullRunSays},

  {"a lock file that is a hard link to another of root's, that its group can write, or a FIFO", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 "$records" && echo kept >/run/other && chmod 0600 /run/other
ln /run/other "$records/instances.lock"
said start
cat /run/other
rm "$records/instances.lock" && touch "$records/instances.lock" && chmod 0620 "$records/instances.lock"
act start
rm "$records/instances.lock" && mkfifo -m 0600 "$records/instances.lock"
timeout 10 "$script" start >/dev/null 2>>/out/err
echo "start: exit $?"
echo "launchers: $(launchers)"
)sh", "WatchBrisolmereD: refusing /run/watchbrisolmered/instances.lock: the lock must be a file of root's, "
    "with one link, that no other account can write\nstart: exit 1\nkept\nstart: exit 1\nstart: exit 1\nlaunchers: 0\n"},

  {"the configuration flipped through another account's link", R"sh(
mkdir -p /home/u/good /home/u/evil && chown 65534 /home/u /home/u/evil
printf "DIRECTORIES=''\n" >/home/u/good/conf
printf 'touch /tmp/owned\n' >/home/u/evil/conf && chown 65534 /home/u/evil/conf
ln -s good /home/u/link && chown -h 65534 /home/u/link
ln -sf /home/u/link/conf "$config"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  sh -c 'while :; do ln -sfn evil /home/u/link; ln -sfn good /home/u/link; done' &
flipper=$!
n=0 refused=0 read=0
while [ "$n" -lt 40 ]; do
  "$script" status >/dev/null 2>&1
  case $? in 6) refused=$((refused + 1)) ;; 3) read=$((read + 1)) ;; esac
  n=$((n + 1))
done
kill "$flipper"
[ "$((refused + read))" = 40 ] && echo "each status read root's file or refused the other's"
[ -e /tmp/owned ] && echo "the other account's file ran as root"
)sh", "each status read root's file or refused the other's\n"},

  {"the caller's environment, umask, input, ignored and blocked signals (real-time too), and a descriptor above a lowered limit", R"sh(
app /srv/a && list /srv/a
echo input >/tmp/input
(umask 077 && BASH_ENV=/tmp/x ENV=/tmp/x HOME=/home/u TMPDIR=/tmp/u PYTHONPATH=/tmp PERL5LIB=/tmp perl -e '
  use POSIX;
  sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGHUP, SIGUSR1, 36));
  $SIG{$_} = "IGNORE" for qw(INT QUIT HUP TERM NUM35);
  open(my $file, ">", "/tmp/forty") or die;
  POSIX::dup2(fileno($file), 40) or die;
  exec @ARGV or die' prlimit --nofile=20: "$script" start </tmp/input 2>>/out/err)
echo "start: exit $?"
pid=$(launcher_pids)
tr '\0' '\n' <"/proc/$pid/environ"
echo "descriptors: $(ls "/proc/$pid/fd" | sort -n | tr '\n' ' ')"
readlink "/proc/$pid/fd/0"
grep -E '^(Sig(Blk|Ign)|Umask)' "/proc/$pid/status"
sed -n 's/^Max open files *\([0-9]*\) .*/soft limit on files: \1/p' "/proc/$pid/limits"
)sh", "start: exit 0\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\ndescriptors: 0 1 2 \n"
    "/dev/null\nUmask:\t0022\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nsoft limit on files: 20\n"},

  {"the caller's descriptors: a hard limit of 64, one of 4, 0 to 2 closed, and 99, 101 and 150 open above the limit before close_range", R"sh(
app /srv/a && list /srv/a
descriptors() { echo "descriptors: $(ls "/proc/$(launcher_pids)/fd" | sort -n | tr '\n' ' ')"; }
prlimit --nofile=64:64 "$script" start 2>>/out/err
echo "hard limit 64: start: exit $?, $(launchers) launcher" && descriptors
act stop
# The guard alone: a shell cannot even run under a hard limit of 4.
prlimit --nofile=4:4 /usr/lib/watchbrisolmered/instances start /srv/a 2>>/out/err
echo "hard limit 4: start: exit $?, $(launchers) launchers, $(records) records"
cp "$launcher" /tmp/launcher && echo 'no program' >"$launcher"
/usr/lib/watchbrisolmered/instances start /srv/a <&- >&- 2>&-
echo "0 to 2 closed, a launcher that cannot run: start: exit $?, $(records) records"
cp /tmp/launcher "$launcher"
perl -e 'use POSIX; for my $n (99, 101, 150) { open(my $f, ">", "/tmp/d$n") or die; POSIX::dup2(fileno($f), $n) or die }
  exec @ARGV or die' prlimit --nofile=64:64 /wbd/without close_range "$script" start 2>>/out/err
echo "above the limit, before close_range: start: exit $?, $(launchers) launcher" && descriptors
)sh", "hard limit 64: start: exit 0, 1 launcher\ndescriptors: 0 1 2 \nstop: exit 0\n"
    "hard limit 4: start: exit 1, 0 launchers, 0 records\n0 to 2 closed, a launcher that cannot run: start: exit 1, 0 records\n"
    "above the limit, before close_range: start: exit 0, 1 launcher\ndescriptors: 0 1 2 \n"},

  {"a hard limit of 64 on descriptors that root may not raise, below the 80 instances running: each proved and ended",
   kLowLimit, kLowLimitSays},
  {"without cgroup v2, a hard limit of 64 on descriptors that root may not raise, below the 80 instances running: each proved and ended",
   "run=\"/wbd/without cgroup2\"" + kLowLimit, kLowLimitSays},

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

  {"the group's write bit alone, on the record directory and on a record; a record that is a FIFO or a directory", R"sh(
app /srv/a && list /srv/a
mkdir -m 0770 "$records"
act start
echo "launchers: $(launchers)"
chmod 0700 "$records" && act start
chmod 0620 "$(record_of /srv/a)"
act status
act stop
echo "launchers: $(launchers)"
chmod 0600 "$(record_of /srv/a)" && act stop
mkfifo -m 0600 "$(record_of /srv/a)"
timeout 10 "$script" status >/dev/null 2>>/out/err
echo "a FIFO: status: exit $?"
act start
rm "$(record_of /srv/a)" && mkdir -m 0700 "$(record_of /srv/a)"
act start
echo "launchers: $(launchers)"
)sh", "start: exit 1\nlaunchers: 0\nstart: exit 0\nstatus: exit 1\nstop: exit 1\nlaunchers: 1\nstop: exit 0\n"
    "a FIFO: status: exit 1\nstart: exit 1\nstart: exit 1\nlaunchers: 0\n"},

  {"actions from another PID namespace and from another time namespace, which share /run", R"sh(
app /srv/a && list /srv/a
act start
other() {
  lines=$("$@" 2>&1 >/dev/null)
  code=$?
  printf '%s\n' "$lines" | sed -e 's/[0-9]*-[0-9]*\.pid/ID.pid/g' -e 's/([0-9]*)/(N)/g'
  echo "exit $code"
}
other unshare --pid --fork --mount-proc --propagation unchanged "$script" status
other unshare --pid --fork --mount-proc --propagation unchanged "$script" stop
other unshare --time --fork --boottime 100000 "$script" status
other unshare --time --fork --boottime 100000 "$script" stop
echo "$(launchers) launcher, $(records) record"
act status
)sh", "start: exit 0\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it was made in another PID namespace (N), not this action's "
    "(N): its launcher is seen as it is only from there, so nothing is changed\nexit 4\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it was made in another PID namespace (N), not this action's "
    "(N): its launcher is seen as it is only from there, so nothing is changed\nexit 1\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it was made in another time namespace (N), not this action's "
    "(N): its launcher is seen as it is only from there, so nothing is changed\nexit 4\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it was made in another time namespace (N), not this action's "
    "(N): its launcher is seen as it is only from there, so nothing is changed\nexit 1\n1 launcher, 1 record\nstatus: exit 0\n"},

  {"a directory swapped under a running instance", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
mv /srv/a /srv/a.old && app /srv/a.new && mv /srv/a.new /srv/a
act status
act stop
echo "$(launchers) launchers"
rm -f /tmp/companions
act start && companions_started 1
echo "$(launchers) launcher, its companion in $(cut -d' ' -f3 /tmp/companions)"
)sh", "start: exit 0\nstatus: exit 4\nstop: exit 0\n0 launchers\nstart: exit 0\n1 launcher, its companion in /srv/a\n"},

  {"the status of a group killed whole", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
kill -KILL "-$(launcher_pids)" && sleep 0.3
act status
act start
act status
)sh", "start: exit 0\nstatus: exit 1\nstart: exit 0\nstatus: exit 0\n"},

  {"an earlier version's launchers, recorded as 1.5 and 1.6 did, are proved and stopped", R"sh(
app /srv/a /srv/b && list /srv/a /srv/b
mkdir -m 0755 "$records"
md5() { printf %s "$1" | md5sum | cut -c1-32; }
a=$(cd /srv/a && { setsid "$launcher" -startdv </dev/null >/dev/null 2>&1 & echo $!; })
b=$(cd /srv/b && { setsid "$launcher" -startdv </dev/null >/dev/null 2>&1 & echo $!; })
sleep 0.3
printf '%s\n' "$a" "$(field "$a" 22)" /srv/a >"$records/$(md5 /srv/a).pid" && chmod 0644 "$records/$(md5 /srv/a).pid"
printf '%s\n' "$b" "$(field "$b" 22)" "$b" "$(cat /proc/sys/kernel/random/boot_id)" /srv/b >"$records/$(md5 /srv/b).pid"
chmod 0600 "$records/$(md5 /srv/b).pid"
act status
act start
echo "$(launchers) launchers, $(records) records"
act stop
echo "$(launchers) launchers, $(records) records"
)sh", "status: exit 0\nstart: exit 0\n2 launchers, 2 records\nstop: exit 0\n0 launchers, 0 records\n"},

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

  {"a record that another account owns or can write, and a record directory of another account's", R"sh(
app /srv/a && list /srv/a
act start
record=$(record_of /srv/a)
chown 1000 "$record"
said status
chown 0 "$record" && chmod 0622 "$record"
said stop
chmod 0600 "$record" && chown 1000 "$records"
said status
)sh", "start: exit 0\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: a record must be a file of root's that no other account can write\n"
    "status: exit 1\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: a record must be a file of root's that no other account can write\n"
    "stop: exit 1\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered: it is owned by uid 1000 with mode 700, not root's and writable by no one else\n"
    "status: exit 4\n"},

  {"a record that names another instance's launcher", R"sh(
app /srv/a /srv/b && list /srv/a /srv/b
act start
b=$(head -n 1 "$(record_of /srv/b)")
lines=$(sed -e "1s/.*/$b/" -e "2s/.*/$(field "$b" 22)/" -e "3s/.*/$b/" "$(record_of /srv/a)")
printf '%s\n' "$lines" >"$(record_of /srv/a)"
said status | sed "s/ $b / B /"
)sh", "start: exit 0\nWatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: process B is not the launcher that it records\n"
    "status: exit 1\n"},

  {"a launcher's PID taken again by a launcher started by hand in the same directory", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
pid=$(launcher_pids)
kill -KILL "-$pid" && sleep 0.3
tries=0
cd /srv/a
while [ "$tries" -lt 50 ]; do
  echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid
  setsid "$launcher" -startdv </dev/null >/dev/null 2>&1 &
  by_hand=$!
  [ "$by_hand" != "$pid" ] || break
  kill "$by_hand" && tries=$((tries + 1))
done
cd /
[ "$by_hand" = "$pid" ] && echo "the launcher by hand has the recorded PID"
act status
act stop
kill -0 "$by_hand" && echo "the launcher by hand runs"
)sh", "start: exit 0\nthe launcher by hand has the recorded PID\nstatus: exit 1\nstop: exit 0\nthe launcher by hand runs\n"},

  {"a configuration of another account's, or that the group can write", R"sh(
app /srv/a && list /srv/a
chown 1000 "$config"
said status
chown 0 "$config" && chmod 0664 "$config"
said start
chmod 0644 "$config"
act start
)sh", "WatchBrisolmereD: refusing /etc/default/watchbrisolmered: it must be a file of root's, and writable by no one else\n"
    "status: exit 6\n"
    "WatchBrisolmereD: refusing /etc/default/watchbrisolmered: it must be a file of root's, and writable by no one else\n"
    "start: exit 6\nstart: exit 0\n"},

  {"a relative line of DIRECTORIES", R"sh(
app /srv/a && list srv/a /srv/a
cd / && said start
echo "$(launchers) launcher"
)sh", "WatchBrisolmereD: refusing \"srv/a\" in DIRECTORIES of /etc/default/watchbrisolmered: not an absolute path "
    "(one directory a line; a name with a newline cannot be listed)\nstart: exit 1\n1 launcher\n"},

  {"a listed link that a deploy flips while the check runs", R"sh(
app /srv/good /srv/bad && chmod 0775 /srv/bad/WatchBrisolmere
ln -s good /srv/current && list /srv/current
# Flipped without a fork, so that a lookup after the check lands on the
# other side about half the time, however short the time between.
perl -e 'while (1) { for my $to ("bad", "good") {
  symlink($to, "/srv/current.new") && rename("/srv/current.new", "/srv/current") or die } }' &
flipper=$!
round=0 good=0 bad=0
while [ "$round" -lt 20 ]; do
  act start >/dev/null
  for pid in $(launcher_pids); do
    case $(readlink "/proc/$pid/cwd") in /srv/good) good=$((good + 1)) ;; *) bad=$((bad + 1)) ;; esac
  done
  act stop >/dev/null
  round=$((round + 1))
done
kill "$flipper"
[ "$good" -gt 0 ] && echo "launchers in /srv/good"
echo "launchers elsewhere: $bad"
)sh", "launchers in /srv/good\nlaunchers elsewhere: 0\n"},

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

  {"a record from an earlier boot that names a running launcher", R"sh(
app /srv/a && list /srv/a
act start
record=$(record_of /srv/a)
lines=$(sed '4s/.*/00000000-0000-0000-0000-000000000000/' "$record")
printf '%s\n' "$lines" >"$record"
act status
act stop
echo "$(launchers) launcher"
)sh", "start: exit 0\nstatus: exit 3\nstop: exit 0\n1 launcher\n"},
};
// clang-format on

using Param = std::tuple<Row, const char*>;

class InitScript : public testing::TestWithParam<Param> {};

TEST_P(InitScript, Row) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for its namespaces, mounts and chroot";
  const auto& [row, shell] = GetParam();
  const bool with_busybox = std::string(shell) == "busybox";
  if (with_busybox && wbd::busybox_path().empty()) {
    GTEST_SKIP() << "BusyBox is not installed (apt-get install busybox)";
  }
  std::string userland;
  if (std::string(shell) == "openwrt") {
    const char* built = std::getenv("WBD_TEST_OPENWRT_BUSYBOX");
    if (built == nullptr || *built == '\0') {
      GTEST_SKIP() << "OpenWrt's userland runs from tests/openwrt/userland, which builds its BusyBox";
    }
    userland = built;
  }
  // A changed copy of the script or the guard, to show the table catches it.
  const char* script = std::getenv("WBD_TEST_INIT");
  const char* instances = std::getenv("WBD_TEST_INSTANCES");
  const char* check = std::getenv("WBD_TEST_CHECK");  // an earlier release's check, with its guard
  const wbd::Outcome outcome = wbd::run_in_world({.init_script = script != nullptr ? script : WBD_INIT,
                                                  .openwrt_script = WBD_OPENWRT,
                                                  .instances = instances != nullptr ? instances : WBD_INSTANCES,
                                                  .check = check != nullptr ? check : "",
                                                  .floor = "",
                                                  .without = WBD_WITHOUT,
                                                  .subreaper = WBD_SUBREAPER,
                                                  .leave = WBD_LEAVE,
                                                  .launcher = WBD_SHORT_LAUNCHER,
                                                  .table = WBD_TABLE,
                                                  .lines = row.lines,
                                                  .busybox = with_busybox,
                                                  .userland = userland});
  RecordProperty("seconds", std::to_string(outcome.seconds));
  EXPECT_EQ(outcome.out, row.expected) << "with " << shell << ", exit status " << outcome.status
                                       << " (97: past the deadline); what the script said:\n"
                                       << outcome.err;
}

std::string test_name(std::string name) {
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, InitScript,
                         testing::Combine(testing::ValuesIn(kRows), testing::Values("dash", "busybox", "openwrt")),
                         [](const testing::TestParamInfo<Param>& info) {
                           return test_name(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

}  // namespace
