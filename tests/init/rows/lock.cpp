// The lock: actions at once, an action waiting for another, and a lock file
// that is not what it must be.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

// clang-format off
const std::vector<Row> kRows = {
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

  {"a lock file that is a hard link to another of root's, that its group can write, a FIFO, a symbolic link to a file of root's, or another account's", R"sh(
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
rm "$records/instances.lock" && ln -s /run/other "$records/instances.lock"
act start
rm "$records/instances.lock" && touch "$records/instances.lock" && chmod 0600 "$records/instances.lock"
chown 1000 "$records/instances.lock" && act start
echo "launchers: $(launchers)"
)sh", "WatchBrisolmereD: refusing /run/watchbrisolmered/instances.lock: the lock must be a file of root's, "
    "with one link, that no other account can write\nstart: exit 1\nkept\nstart: exit 1\nstart: exit 1\n"
    "start: exit 1\nstart: exit 1\nlaunchers: 0\n"},
};
// clang-format on

WBD_TABLE_AREA(Lock, kRows);

}  // namespace
