// The listed paths: links and their owners, spellings, lengths and bytes that
// a record cannot hold, a directory swapped or no longer listed, and the
// configuration's own file.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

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

  {"a configuration that is a directory, and one named by a descriptor number past the largest, which a cast would cut to 3", R"sh(
app /srv/a && list /srv/a
/usr/lib/watchbrisolmered/instances config 4294967299 3<"$config" 2>/dev/null
echo "config 4294967299: exit $?"
mv "$config" /tmp/config && mkdir -m 0755 "$config"
said start
act status
echo "$(launchers) launchers"
)sh", "config 4294967299: exit 6\n"
    "WatchBrisolmereD: refusing /etc/default/watchbrisolmered: it must be a file of root's, and writable by no one else\n"
    "start: exit 6\nstatus: exit 6\n0 launchers\n"},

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
};
// clang-format on

WBD_TABLE_AREA(Paths, kRows);

}  // namespace
