// The clean exec: what the launcher gets of the caller's environment, signals
// and descriptors, and the pidfds that a low limit on descriptors leaves.

#include "init/rows.hpp"

namespace {

using wbd::table::Row;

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
  {"started with nothing open but the null device, and no signal ignored", R"sh(
app /srv/a && list /srv/a
timeout 10 sh -c 'out=$("$0" start 3>&1 4>&1) && echo "start returned"' "$script"
pid=$(launcher_pids)
echo "descriptors: $(ls "/proc/$pid/fd" | sort -n | tr '\n' ' ')"
for fd in 0 1 2; do readlink "/proc/$pid/fd/$fd"; done | sort -u
grep -E '^Sig(Blk|Ign)' "/proc/$pid/status"
)sh", "start returned\ndescriptors: 0 1 2 \n/dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},

  {"the caller's environment, umask, input, ignored and blocked signals (real-time too), and a descriptor above a lowered limit", R"sh(
app /srv/a && list /srv/a
echo input >/tmp/input
(umask 077 && BASH_ENV=/tmp/x ENV=/tmp/x HOME=/home/u TMPDIR=/tmp/u PYTHONPATH=/tmp PERL5LIB=/tmp perl -e '
  use POSIX;
  sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGHUP, SIGUSR1, 36));
  $SIG{$_} = "IGNORE" for qw(INT QUIT HUP TERM NUM35 RTMAX);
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
   kLowLimit, kLowLimitSays, kLowLimitSays},
};
// clang-format on

WBD_TABLE_AREA(Exec, kRows);

}  // namespace
