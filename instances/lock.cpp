// The lock: one action at a time changes the records, the groups and what
// runs.

#include <sys/file.h>
#include <sys/sysmacros.h>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr const char* kLockName = "instances.lock";  // 1.6's "lock" was a symbolic link
constexpr std::size_t kLocksBytes = 65536;           // of /proc/locks, for the lock's holder: some 1,300 locks

// The process that holds a flock on the file `lock`, as /proc/locks lists
// it ("1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF", the device
// in hexadecimal; a waiter's line has "->" second), or 0 where none is
// listed in the bytes read.
unsigned long long lock_holder(const struct stat& lock) {
  static char listing[kLocksBytes];
  if (read_file("/proc/locks", listing, sizeof listing) <= 0) {
    return 0;
  }
  constexpr std::size_t kFields = 6;
  for (std::string_view text{listing}; !text.empty();) {
    std::string_view line = next_line(text);
    std::string_view fields[kFields];
    std::size_t count = 0;
    while (count < kFields && !(fields[count] = next_word(line)).empty()) {
      ++count;
    }
    const std::string_view file = fields[kFields - 1];
    const std::size_t first = file.find(':');
    const std::size_t last = file.rfind(':');
    unsigned long long pid = 0;
    unsigned long long major_number = 0;
    unsigned long long minor_number = 0;
    unsigned long long inode = 0;
    if (count == kFields && fields[1] == "FLOCK" && first != last && parse_number(fields[4], pid) &&
        parse_number(head(file, first), major_number, kHexadecimal) &&
        parse_number(head(after(file, first + 1), last - first - 1), minor_number, kHexadecimal) &&
        parse_number(after(file, last + 1), inode) && major_number == major(lock.st_dev) &&
        minor_number == minor(lock.st_dev) && inode == lock.st_ino) {
      return pid;
    }
  }
  return 0;
}

}  // namespace

// A kernel lock on a root-only file: it ends with its holder and every
// child of it, so none is ever stale. Tried at each nap until the
// deadline: a bounded wait that needs no signal of its own. The file is
// only ever locked, never written: should it be a link to another file,
// nothing of that file changes, and one that is not a file of root's
// alone, with one name, is refused.
bool take_lock(long long given_up) {
  const auto lock = Line{} << g_records_path.view() << "/" << kLockName;
  const int descriptor =
      openat(g_records_dir, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kRootOnlyFile);
  if (descriptor < 0) {
    say(Line{} << "WatchBrisolmereD: cannot make the lock " << lock.view() << ": " << error_text(errno));
    return false;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || !root_alone(status)) {
    say(Line{} << "WatchBrisolmereD: refusing " << lock.view()
               << ": the lock must be a file of root's, with one link, that no other account can write");
    close(descriptor);
    return false;
  }
  const long long began = now_ms();
  for (bool first = true; flock(descriptor, LOCK_EX | LOCK_NB) != 0; first = false) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      say(Line{} << "WatchBrisolmereD: cannot lock " << lock.view() << ": " << error_text(errno));
      return false;
    }
    const bool last = now_ms() >= given_up;
    const unsigned long long holder = first || last ? lock_holder(status) : 0;
    const auto named = holder != 0 ? Text<kNameBytes>{} << holder : Text<kNameBytes>{} << "unknown";
    if (last) {
      say(Line{} << "WatchBrisolmereD: another action, process " << named.view() << ", still holds " << lock.view()
                 << " after " << (now_ms() - began) / kMillisPerSecond << " s: giving up");
      return false;
    }
    if (first) {
      say(Line{} << "WatchBrisolmereD: waiting for another action, process " << named.view() << ", which holds "
                 << lock.view());
    }
    nap();
  }
  return true;  // held until this process and its children have ended
}

}  // namespace wbd
