// The records: who may own and write them and their directory, what they may
// name, their earlier versions, boots and namespaces, and one that cannot be
// written.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

// clang-format off
const std::vector<Row> kRows = {
  {"records root's alone, whatever the caller's umask", R"sh(
app /srv/a && list /srv/a
(umask 000 && act start)
stat -c '%a %u' "$records" "$records"/*.pid
)sh", "start: exit 0\n700 0\n600 0\n"},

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

  {"a record that names another process, a session leader in the instance's directory", R"sh(
app /srv/a && list /srv/a
act start
(cd /srv/a && exec setsid sleep 1000) &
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

  {"a record that names PID 1 with the launcher's own group, then the launcher with group 1", R"sh(
app /srv/a && list /srv/a
act start
record=$(echo "$records"/*.pid)
cp "$record" /tmp/record
sed '1s/.*/1/' /tmp/record >"$record"
said stop | sed 's/group [0-9]*/group G/'
sed '3s/.*/1/' /tmp/record >"$record"
said stop | sed 's/process [0-9]*/process P/'
cp /tmp/record "$record"
act stop
echo "$(launchers) launchers"
)sh", "start: exit 0\nWatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it names process 1 in group G\nstop: exit 1\n"
    "WatchBrisolmereD: refusing /run/watchbrisolmered/ID.pid: it names process P in group 1\nstop: exit 1\n"
    "stop: exit 0\n0 launchers\n"},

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

  {"a record directory that is a symbolic link to a directory of root's alone", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 /run/elsewhere && ln -s elsewhere "$records"
said start
echo "launchers: $(launchers), files where the link points: $(ls /run/elsewhere | wc -l)"
)sh", "WatchBrisolmereD: refusing /run/watchbrisolmered: it is not a directory, or a symbolic link (Not a directory)\n"
    "start: exit 1\nlaunchers: 0, files where the link points: 0\n"},

  {"a file named .pid alone in the record directory: no record, left as it is", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 "$records"
echo garbage >"$records/.pid" && chmod 0600 "$records/.pid"
act start
act status
act stop
ls -A "$records" | sort
)sh", "start: exit 0\nstatus: exit 0\nstop: exit 0\n.pid\ncgroup\ninstances.lock\n"},

  {"a record that cannot be written", R"sh(
app /srv/a && list /srv/a
mkdir -m 0700 "$records"
dd if=/dev/zero of=/run/full bs=4096 2>/dev/null
act start
echo "launchers: $(launchers)"
)sh", "start: exit 1\nlaunchers: 0\n"},

  {"a temporary record left by a start killed before its rename: removed by the next action", R"sh(
app /srv/a && list /srv/a
act start
(umask 077 && echo 1 >"$records/new.99999.1-2")
act status
echo "temporary records left: $(ls "$records" | grep -c '^new\.')"
act stop
)sh", "start: exit 0\nstatus: exit 0\ntemporary records left: 0\nstop: exit 0\n"},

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

  {"an earlier version's launchers, recorded as 1.5 and 1.6 did, are proved, their records rewritten, and stopped", R"sh(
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
# Rewritten as this version writes them: under their new names, root's alone.
for r in "$records"/*.pid; do
  echo "$(basename "$r" | sed 's/^[0-9]*-[0-9]*\.pid$/DEV-INO.pid/') $(stat -c %a "$r"), $(wc -l <"$r" | tr -d ' ') lines"
done
act start
echo "$(launchers) launchers, $(records) records"
act stop
echo "$(launchers) launchers, $(records) records"
)sh", "status: exit 0\nDEV-INO.pid 600, 9 lines\nDEV-INO.pid 600, 9 lines\nstart: exit 0\n2 launchers, 2 records\n"
    "stop: exit 0\n0 launchers, 0 records\n"},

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

WBD_TABLE_AREA(Records, kRows);

}  // namespace
