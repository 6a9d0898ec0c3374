// The runtime place: /run read-only or full, and OpenWrt's layout without it.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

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

// clang-format off
const std::vector<Row> kRows = {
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

  {"a full /run, by space, then by inodes with a stubborn companion and a stop cut short", kFullRun, kFullRunSays,
   kFullRunSays},
};
// clang-format on

WBD_TABLE_AREA(Run, kRows);

}  // namespace
