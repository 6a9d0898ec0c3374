// Control groups: each instance's tree of groups, ended whole by stop, and
// the groups that the guard may not trust. Every row with cgroup v2 also runs
// with the guard of kernels before 5.14 and 5.2.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

// clang-format off
const std::vector<Row> kRows = {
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

  {"the control groups root's alone, mode 0700, as the records are", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
stat -c '%a %U' "$groups" "$groups"/*-*
act stop
)sh", "start: exit 0\n700 root\n700 root\nstop: exit 0\n"},

  {"a stubborn daemon's group where cgroup.kill cannot be written, then cgroup.freeze as well: ended by SIGKILL to each member", R"sh(
app /srv/a && list /srv/a
echo "leave daemon stubborn" >/tmp/behaviour
for files in cgroup.kill "cgroup.kill cgroup.freeze"; do
  : >/tmp/left && act start && companions_started 1
  n=0
  while [ "$(left_behind)" -lt 1 ] && [ "$n" -lt 100 ]; do sleep 0.1 && n=$((n + 1)); done
  for file in $files; do
    # As a kernel without the file: a write to it fails.
    : >/tmp/read-only && mount -o bind /tmp/read-only "$(echo "$groups"/*-*)/$file" &&
      mount -o remount,bind,ro "$(echo "$groups"/*-*)/$file"
  done
  act stop
  echo "without $files: $(left_behind) left behind, $(group_count) control groups"
done
)sh", "start: exit 0\nstop: exit 0\nwithout cgroup.kill: 0 left behind, 0 control groups\n"
    "start: exit 0\nstop: exit 0\nwithout cgroup.kill cgroup.freeze: 0 left behind, 0 control groups\n"},

  {"a control group whose cgroup.events cannot be read: stop says that it did not end, and start refuses its record, until it can be read", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
group_dir=$(echo "$groups"/*-*)
: >/tmp/empty && mount -o bind /tmp/empty "$group_dir/cgroup.events"
act status
said stop | sed 's|/watchbrisolmered/[0-9]*-[0-9]*|/watchbrisolmered/ID|'
echo "$(launchers) launchers, $(group_count) control group"
said start | sed 's|/watchbrisolmered/[0-9]*-[0-9]*|/watchbrisolmered/ID|'
umount "$group_dir/cgroup.events"
act start
act stop
)sh", "start: exit 0\nstatus: exit 0\nWatchBrisolmereD in /srv/a: control group /watchbrisolmered/ID did not end\nstop: exit 1\n"
    "0 launchers, 1 control group\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: cannot read its control group /watchbrisolmered/ID: "
    "Input/output error\nnot starting WatchBrisolmereD: /srv/a: see the line above\nstart: exit 1\n"
    "start: exit 0\nstop: exit 0\n"},

  {"a launcher killed by hand, its companion left: ended by its control group", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
pid=$(launcher_pids)
group_id=$(field "$pid" 5)
kill -KILL "$pid" && sleep 0.2
act status
said stop >/tmp/said
echo "ended: $(grep -c 'remain: stop ends them' /tmp/said), cannot be proved: $(grep -c 'cannot be proved to be its own' /tmp/said)"
echo "left in the group: $(group "$group_id" | wc -l)"
kill -TERM "-$group_id" 2>/dev/null && sleep 0.5
act stop
act status
)sh",
   "start: exit 0\nstatus: exit 1\nended: 1, cannot be proved: 0\nleft in the group: 0\nstop: exit 0\nstatus: exit 3\n",
   "start: exit 0\nstatus: exit 1\nended: 0, cannot be proved: 1\nleft in the group: 2\nstop: exit 0\nstatus: exit 3\n",
   "without cgroup v2, a launcher killed by hand, its companion left: not ended, which it cannot prove"},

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

  {"the status of a group killed whole", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
kill -KILL "-$(launcher_pids)" && sleep 0.3
act status
act start
act status
)sh", "start: exit 0\nstatus: exit 1\nstart: exit 0\nstatus: exit 0\n"},
};
// clang-format on

WBD_TABLE_AREA(Groups, kRows);

}  // namespace
