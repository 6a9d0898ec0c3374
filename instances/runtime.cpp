// The runtime place: /run, or /var/run where a device has none, reached
// as the kernel's lookup reaches it, each name judged in the directory
// that holds it; the record directory in it.

#include <sys/stat.h>

#include <algorithm>

#include "guard.hpp"

namespace wbd {
namespace {

// The records live where the system keeps its runtime state: /run, or on
// a device that has none (OpenWrt before 24.10), /var/run, which OpenWrt
// links through /var to /tmp/run, on a tmpfs. Neither is ever made here:
// on OpenWrt / is a flash overlay, where whatever is made persists.
constexpr const char* kRuntimePlaces[] = {"/run", "/var/run"};
constexpr const char* kRecordsName = "watchbrisolmered";

// Whether `entry`, found as `name` in the directory `holder`, is one that
// no account but root can have put there or can replace: `holder` is
// root's and writable by no one else, or it is sticky (as /tmp is) and
// `entry` is root's. Says why not into `why`.
bool held_by_root(const Path& holder_path, const struct stat& holder, std::string_view name, const struct stat& entry,
                  Line& why) {
  const mode_t mode = holder.st_mode & kModeBits;
  if (holder.st_uid != 0) {
    why << holder_path.view() << " is owned by uid " << holder.st_uid << ", not root";
    return false;
  }
  if ((mode & kOthersWrite) == 0) {
    return true;
  }
  if ((mode & S_ISVTX) == 0) {
    (why << holder_path.view() << " is writable by others without the sticky bit (mode ").octal(mode) << ")";
    return false;
  }
  if (entry.st_uid != 0) {
    (why << name << " in " << holder_path.view() << ", which others can write to (mode ").octal(mode)
        << "), is owned by uid " << entry.st_uid << ", not root";
    return false;
  }
  return true;
}

enum class Reach { kOpen, kMissing, kRefused };

// `place` at /, where a lookup of an absolute path starts.
Reach open_slash(Place& place, Line& why) {
  close_place(place);
  place.path = Path{} << "/";
  place.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (place.fd < 0 || fstat(place.fd, &place.status) != 0) {
    why << "/ cannot be inspected: " << error_text(errno);
    return Reach::kRefused;
  }
  return Reach::kOpen;
}

// The link open in `link` followed: its target in front of what is left
// of the lookup, from / where it is absolute, else from `place`, which
// holds it.
Reach follow_runtime_link(Place& link, Lookup& lookup, bool more, int& links, Place& place, Line& why) {
  char target[kPathBytes];
  const ssize_t got = ++links > kMaxLinks ? -1 : readlinkat(link.fd, "", target, sizeof target);
  close_place(link);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
    why << link.path.view() << " cannot be followed as a symbolic link";
    return Reach::kRefused;
  }
  const std::string_view followed{target, static_cast<std::size_t>(got)};
  lookup.follow(followed, more);
  return followed.starts_with('/') ? open_slash(place, why) : Reach::kOpen;
}

// Opens `component` in `place` as the lookup meets it, not following it,
// into `next`, judged in `place` unless it is "..": the directory that
// holds `place`, judged on the way down.
Reach open_next(const Place& place, std::string_view component, Place& next, Line& why) {
  if (component.size() >= kNameBytes) {
    why << component << " is too long a name";
    return Reach::kRefused;
  }
  const bool upward = component == "..";
  const auto name = Text<kNameBytes>{} << component;
  next.path = upward ? Path{} << head(place.path.view(), std::max<std::size_t>(place.path.view().rfind('/'), 1))
                     : joined(place.path.view(), component);
  next.fd = openat(place.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (next.fd < 0 || fstat(next.fd, &next.status) != 0) {
    const int error = errno;
    close_place(next);
    if (error != ENOENT) {
      why << next.path.view() << " cannot be inspected: " << error_text(error);
    }
    return error == ENOENT ? Reach::kMissing : Reach::kRefused;
  }
  if (!upward && !held_by_root(place.path, place.status, component, next.status, why)) {
    close_place(next);
    return Reach::kRefused;
  }
  return Reach::kOpen;
}

// Opens the directory at the absolute `path` as the kernel's lookup
// reaches it, a component at a time, never following a name but as a
// link, each link from the directory that holds it (absolute ones from /),
// at most kMaxLinks; each name judged by held_by_root in the directory
// that holds it. Into `place`: an O_PATH descriptor, for the *at calls.
Reach open_runtime(std::string_view path, Place& place, Line& why) {
  if (open_slash(place, why) != Reach::kOpen) {
    return Reach::kRefused;
  }
  Lookup lookup{path, Path{} << path};
  int links = 0;
  while (!lookup.done()) {
    bool more = false;
    const std::string_view component = lookup.next(more);
    if (component.empty() || component == ".") {
      continue;
    }
    Place next;
    if (const Reach reach = open_next(place, component, next, why); reach != Reach::kOpen) {
      return reach;
    }
    if (S_ISLNK(next.status.st_mode)) {
      if (follow_runtime_link(next, lookup, more, links, place, why) != Reach::kOpen) {
        return Reach::kRefused;
      }
      continue;
    }
    close_place(place);
    place = next;
    if (!S_ISDIR(place.status.st_mode)) {
      why << place.path.view() << " is not a directory";
      return Reach::kRefused;
    }
  }
  return Reach::kOpen;
}

}  // namespace

// Root's and writable by no one else, reached through one descriptor.
// Made root's alone where it is missing; 1.5 made it 0755.
int open_records(Path& named) {
  Place run;
  Line why;
  const char* found = nullptr;
  for (const char* place : kRuntimePlaces) {
    const Reach reach = open_runtime(place, run, why);
    if (reach == Reach::kRefused) {
      close_place(run);
      say(Line{} << "WatchBrisolmereD: refusing " << place << ": " << why.view());
      return -1;
    }
    if (reach == Reach::kOpen) {
      found = place;
      break;
    }
    close_place(run);
  }
  if (found == nullptr) {
    say(Line{} << "WatchBrisolmereD: there is neither " << kRuntimePlaces[0] << " nor " << kRuntimePlaces[1]
               << " for its records");
    return -1;
  }
  named = Path{} << found << "/" << kRecordsName;
  if (mkdirat(run.fd, kRecordsName, kRootOnlyDirectory) != 0 && errno != EEXIST) {
    say(Line{} << "WatchBrisolmereD: cannot create " << named.view() << ": " << error_text(errno));
    close_place(run);
    return -1;
  }
  const int records = openat(run.fd, kRecordsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  if (records < 0) {
    close_place(run);
    say(Line{} << "WatchBrisolmereD: refusing " << named.view() << ": it is not a directory, or a symbolic link ("
               << error_text(error) << ")");
    return -1;
  }
  struct stat status {};
  if (fstat(records, &status) != 0 || !root_alone(status)) {
    close_place(run);
    say((Line{} << "WatchBrisolmereD: refusing " << named.view() << ": it is owned by uid " << status.st_uid
                << " with mode ")
            .octal(status.st_mode & kModeBits)
        << ", not root's and writable by no one else");
    close(records);
    return -1;
  }
  const bool held = held_by_root(run.path, run.status, kRecordsName, status, why);
  close_place(run);
  if (!held) {
    say(Line{} << "WatchBrisolmereD: refusing " << named.view() << ": " << why.view());
    close(records);
    return -1;
  }
  return records;
}

}  // namespace wbd
