// Control groups, the mechanism alone: the cgroup v2 hierarchy found or
// mounted, a group made, joined, looked at, signalled, killed and removed
// with every group below it. Where the groups go, and what a group
// stands for, is the caller's.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <csignal>

#include "guard.hpp"

namespace wbd {
namespace {

// Where the kernel has cgroup v2, each instance has a control group of its
// own, which its launcher joins before it execs: whatever the companion
// starts stays in it, however it leaves the launcher's session or group,
// and only root can take a process out.
constexpr unsigned long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
constexpr const char* kMountedHierarchies[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr const char* kOwnHierarchyName = "cgroup";  // under /run/watchbrisolmered, where none is mounted
constexpr mode_t kGroupMode = S_IRWXU;               // root's alone, as the records are and the umask leaves any
constexpr std::size_t kMembersBytes = 65536;         // of cgroup.procs at a time: some 9,000 PIDs

// cgroup.kill since Linux 5.14; cgroup.freeze since 5.2. The test flavour
// names files that are not there, to take the older kernels' ways.
#ifndef WBD_CGROUP_KILL
#define WBD_CGROUP_KILL "cgroup.kill"
#endif
#ifndef WBD_CGROUP_FREEZE
#define WBD_CGROUP_FREEZE "cgroup.freeze"
#endif

bool is_hierarchy(int descriptor) {
  struct statfs filesystem {};
  struct stat status {};
  return fstatfs(descriptor, &filesystem) == 0 && static_cast<unsigned long>(filesystem.f_type) == kCgroup2Magic &&
         fstat(descriptor, &status) == 0 && root_alone(status);
}

// A path in the hierarchy, relative to its root, for the *at calls.
Path in_hierarchy(std::string_view group, const char* file = nullptr) {
  auto path = Path{} << after(group, 1);
  if (file != nullptr) {
    path << "/" << file;
  }
  return path;
}

// Whether the hierarchy open as `descriptor` is mounted from the root of
// this action's cgroup namespace, as /proc/self/mountinfo shows the mount
// (by its ID in /proc/self/fdinfo): /proc/PID/cgroup, by which members are
// judged, gives paths from that root, and the groups made must lie within
// it. A mount from outside it shows its root as "/..", one from below as
// "/PATH". Says what it saw in `root`.
bool rooted_here(int descriptor, Text<kNameBytes>& root) {
  constexpr std::string_view kMountId = "mnt_id:";
  unsigned long long mount_id = 0;
  const auto fdinfo = Path{} << "/proc/self/fdinfo/" << descriptor;
  const int had_id = each_line(fdinfo.c_str(), [&](std::string_view line) {
    return line.starts_with(kMountId) &&
           parse_number(after(line, line.find_first_not_of(" \t", kMountId.size())), mount_id);
  });
  if (had_id != 1) {
    root << "unknown";
    return false;
  }
  const auto wanted = Text<kNameBytes>{} << mount_id;
  const int listed = each_line("/proc/self/mountinfo", [&](std::string_view line) {
    // ID, parent's ID, device, root, mount point, ...
    std::string_view fields = line;
    if (next_word(fields) != wanted.view()) {
      return false;
    }
    next_word(fields);
    next_word(fields);
    root << next_word(fields);
    return true;
  });
  if (listed != 1) {
    root << "unknown";
  }
  return listed == 1 && root.view() == "/";
}

// Whether process `pid` is in `group` or in a group below it, by its
// /proc/PID/cgroup line: whatever groups the companion makes inside its
// own stay the instance's.
bool member_of(pid_t pid, std::string_view group) {
  char text[kPathBytes];
  const ssize_t got = read_file(proc_path(pid, "cgroup").c_str(), text, sizeof text);
  for (std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    const std::string_view line = next_line(lines);
    const std::string_view path = line.starts_with("0::") ? after(line, 3) : std::string_view{};
    // By after(), not operator[], whose assertion a hardened static build
    // leaves unlinked.
    if (path.starts_with(group) && (path.size() == group.size() || after(path, group.size()).starts_with('/'))) {
      return true;
    }
  }
  return false;
}

// How deep below an instance's group stop looks for groups: one
// descriptor a level, well within those kept back from the pidfds.
constexpr int kMaxGroupDepth = 8;

// The group open as `group` (a descriptor that this takes, and closes)
// and every group below it, each open in turn for visit(descriptor):
// parents before their children, or with `children_first` after them,
// then each child's end(parent, name). False where part of the tree could
// not be listed or opened, or lies deeper than kMaxGroupDepth; the rest is
// visited all the same.
template <typename Visit, typename End>
bool walk_groups(int group, bool children_first, int depth, Visit visit, End end) {
  DIR* dir = fdopendir(group);
  if (dir == nullptr) {
    close(group);
    return false;
  }
  bool whole = children_first || visit(group);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name{entry->d_name};
    if (entry->d_type != DT_DIR || name == "." || name == "..") {
      continue;  // a control file
    }
    const int child =
        depth < kMaxGroupDepth ? openat(group, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (child < 0) {
      whole = whole && depth < kMaxGroupDepth && errno == ENOENT;  // one that ended meanwhile is whole
      continue;
    }
    whole = walk_groups(child, children_first, depth + 1, visit, end) && whole;
    whole = end(group, entry->d_name) && whole;
  }
  whole = (!children_first || visit(group)) && whole;
  closedir(dir);
  return whole;
}

// The instance's group, open; -1 where it is gone or cannot be opened.
int open_group(std::string_view group) {
  return openat(g_hierarchy, in_hierarchy(group).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Signals each process of one group while it is found to be in `tree`.
bool signal_listed(int group, std::string_view tree, int number) {
  static char members[kMembersBytes];
  const int descriptor = openat(group, "cgroup.procs", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT;  // removed meanwhile: no member
  }
  const ssize_t got = read_all(descriptor, members, sizeof members);  // the rest at the next round
  close(descriptor);
  for (std::string_view lines{members, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    unsigned long long number_read = 0;
    if (!parse_number(next_line(lines), number_read) || number_read > kMaxPid || number_read <= 1) {
      continue;
    }
    const auto pid = static_cast<pid_t>(number_read);
    signal_checked(pid, number, [&] { return member_of(pid, tree); });
  }
  return got >= 0;
}

bool write_group_file(std::string_view group, const char* file, std::string_view value) {
  const int descriptor = openat(g_hierarchy, in_hierarchy(group, file).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const bool written = write_all(descriptor, value.data(), value.size());
  close(descriptor);
  return written;
}

}  // namespace

int g_hierarchy = -1;

// The hierarchy where one is mounted; where none is, our own mount of it,
// which only start may make the mount point of: a stop needs no inode.
// Returns false where the kernel has cgroup v2 and it cannot be reached;
// true with no hierarchy where the kernel has none (ENODEV).
bool open_hierarchy(int place, std::string_view place_path, bool may_make) {
  // One mounted from outside this action's cgroup namespace, as in a
  // container, is passed over for our own, which is mounted from its root.
  for (const char* path : kMountedHierarchies) {
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Text<kNameBytes> root;
    if (descriptor >= 0 && is_hierarchy(descriptor) && rooted_here(descriptor, root)) {
      g_hierarchy = descriptor;
      return true;
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
  if (may_make && mkdirat(place, kOwnHierarchyName, kRootOnlyDirectory) != 0 && errno != EEXIST) {
    say(Line{} << "WatchBrisolmereD: cannot create " << place_path << "/" << kOwnHierarchyName << ": "
               << error_text(errno));
    return false;
  }
  int point = openat(place, kOwnHierarchyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (point < 0) {
    return errno == ENOENT;  // never mounted here, so no group was made in it
  }
  if (!is_hierarchy(point)) {
    // Through our descriptor of the record directory, which is root's alone.
    const auto point_path = Path{} << "/proc/self/fd/" << place << "/" << kOwnHierarchyName;
    const bool mounted =
        mount("cgroup2", point_path.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    const int error = errno;
    close(point);
    if (!mounted) {
      if (error == ENODEV) {
        return true;
      }
      say(Line{} << "WatchBrisolmereD: cannot mount cgroup2 on " << place_path << "/" << kOwnHierarchyName << ": "
                 << error_text(error));
      return false;
    }
    point = openat(place, kOwnHierarchyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (point < 0 || !is_hierarchy(point)) {
      say(Line{} << "WatchBrisolmereD: refusing " << place_path << "/" << kOwnHierarchyName
                 << ": not a cgroup2 hierarchy of root's alone");
      return false;
    }
  }
  if (Text<kNameBytes> root; !rooted_here(point, root)) {
    say(Line{} << "WatchBrisolmereD: refusing the cgroup2 hierarchy on " << place_path << "/" << kOwnHierarchyName
               << ": it is mounted from " << root.view()
               << ", not from the root of this action's cgroup namespace, where its groups must lie");
    close(point);
    return false;
  }
  g_hierarchy = point;
  return true;
}

// Whether each group from the hierarchy's root down to `group`, itself
// included, is root's and writable by no one else: an account that could
// write to any of them could move the instance's processes out of its
// tree. 1 where they are; 0 where one is not, named in `first`; -1 where
// one cannot be looked at, with errno set (ENOENT: it is gone).
int groups_root_alone(std::string_view group, GroupPath& first) {
  first = GroupPath{};
  for (std::string_view rest = after(group, 1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    first << "/" << head(rest, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : after(rest, slash + 1);
    struct stat status {};
    if (fstatat(g_hierarchy, in_hierarchy(first.view()).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return -1;
    }
    if (!S_ISDIR(status.st_mode) || !root_alone(status)) {
      return 0;
    }
  }
  return 1;
}

bool make_group_directory(std::string_view group) {
  return mkdirat(g_hierarchy, in_hierarchy(group).c_str(), kGroupMode) == 0 || errno == EEXIST;
}

// Left by an earlier start, a group is used again: once empty, nothing of
// it remains.
int make_group(std::string_view group, const Line& refusing) {
  const auto path = in_hierarchy(group);
  if (!make_group_directory(group)) {
    say(Line{} << refusing.view() << " cannot be made: " << error_text(errno));
    return -1;
  }
  struct stat status {};
  if (fstatat(g_hierarchy, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      !root_alone(status)) {
    say(Line{} << refusing.view() << " must be root's, and writable by no one else");
    return -1;
  }
  if (populated(group) != 0) {
    say(Line{} << refusing.view() << " has processes that no record names: end them, then start again");
    return -1;
  }
  const int members =
      openat(g_hierarchy, in_hierarchy(group, "cgroup.procs").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (members < 0) {
    say(Line{} << refusing.view() << " cannot be joined: " << error_text(errno));
  }
  return members;
}

// Whether the group has a live process: 1, 0 (or no group), -1 unknown.
int populated(std::string_view group) {
  const int descriptor =
      openat(g_hierarchy, in_hierarchy(group, "cgroup.events").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? 0 : -1;
  }
  char text[kNameBytes];
  const ssize_t got = read_all(descriptor, text, sizeof text);
  close(descriptor);
  for (std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    const std::string_view line = next_line(lines);
    if (line == "populated 1") {
      return 1;
    }
    if (line == "populated 0") {
      return 0;
    }
  }
  errno = got < 0 ? errno : EIO;
  return -1;
}

// Signals each process of the group and of every group below it while it
// is found to be a member of that tree.
void signal_members(std::string_view group, int number) {
  const int top = open_group(group);
  if (top < 0) {
    return;  // no group: no member
  }
  static_cast<void>(walk_groups(
      top, false, 0, [&](int each) { return signal_listed(each, group, number); },
      [](int, const char*) { return true; }));
}

// SIGKILL to the whole tree: by cgroup.kill, which kills every group below
// too and which no fork escapes; else the tree frozen first (a group's
// freeze holds every group below it), so that none forks or ends under the
// signal; else to each member found, again at each round until it is empty.
void kill_group(std::string_view group) {
  if (write_group_file(group, WBD_CGROUP_KILL, "1")) {
    return;
  }
  static_cast<void>(write_group_file(group, WBD_CGROUP_FREEZE, "1"));  // a frozen process still dies of SIGKILL
  signal_members(group, SIGKILL);
}

// Thaws a tree that kill_group froze, and that a stop then leaves.
void thaw_group(std::string_view group) { static_cast<void>(write_group_file(group, WBD_CGROUP_FREEZE, "0")); }

// Removes the group and every group below it, deepest first. False, with
// errno set, where one could not be removed; a group that is gone is
// removed.
bool remove_group(std::string_view group) {
  if (g_hierarchy < 0 || group.empty()) {
    return true;
  }
  const int top = open_group(group);
  if (top < 0) {
    return errno == ENOENT;
  }
  int error = 0;
  const bool below = walk_groups(
      top, true, 0, [](int) { return true; },
      [&](int holder, const char* name) {
        const bool removed = unlinkat(holder, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
        error = removed ? error : errno;
        return removed;
      });
  if (!below) {
    errno = error != 0 ? error : EBUSY;  // a tree deeper than it looks: not empty
    return false;
  }
  return unlinkat(g_hierarchy, in_hierarchy(group).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace wbd
