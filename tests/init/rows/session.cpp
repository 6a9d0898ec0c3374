// Without cgroup v2: the launcher's session is the instance, and its IDs may
// be taken again by strangers.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

// clang-format off
const std::vector<Row> kRows = {
  {"a record whose group line names a stranger's group", R"sh(
app /srv/a && list /srv/a
act start && companions_started 1
setsid sleep 1000 &
stranger=$!
record=$(echo "$records"/*.pid)
lines=$(sed "3s/.*/$stranger/" "$record") && printf '%s\n' "$lines" >"$record"
act stop
kill -0 "$stranger" && echo "the stranger runs"
echo "$(launchers) launcher"
)sh", "", "start: exit 0\nstop: exit 1\nthe stranger runs\n1 launcher\n"},

  {"the group's ID taken again by a stranger after a stop cut short", R"sh(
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
)sh", "", "start: exit 0\nstop: exit 1\nthe stranger has the group's ID\nthe stranger runs\n"},

  {"start after a stop cut short", R"sh(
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
)sh", "", "start: exit 0\nnot starting WatchBrisolmereD: /srv/a: a stop was cut short while its launcher's group still runs: "
    "stop again\nstart: exit 1\n0 launchers, 2 left in the old group, 1 record\nstop: exit 0\n"
    "0 launchers, 0 left in the old group, 0 records\n"},

  {"a stranger that takes the group's ID once the group has ended", R"sh(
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
)sh", "", "start: exit 0\nstop: exit 0\nthe stranger has the group's ID\nthe stranger runs\n"},

  {"the session is the instance: a setpgid companion ended; a daemon(3) or setsid one leaves it", R"sh(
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
)sh", "", "start: exit 0\nstop: exit 0\ndaemon: 1 left behind before stop, 1 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetsid: 1 left behind before stop, 1 after; 0 launchers, 0 records\n"
    "start: exit 0\nstop: exit 0\nsetpgid: 1 left behind before stop, 0 after; 0 launchers, 0 records\n"},
};
// clang-format on

WBD_TABLE_AREA(Session, kRows);

}  // namespace
