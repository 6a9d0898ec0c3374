// A lookup as the kernel's: a path's components in turn, each link's
// target in front of what is left, for the companion check and for the
// runtime place, which walk it each by a rule of its own.

#include "guard.hpp"

namespace wbd {

char Lookup::pending_[kWalkBytes];

void close_place(Place& place) {
  if (place.fd >= 0) {
    close(place.fd);
    place.fd = -1;
  }
}

Path joined(std::string_view path, std::string_view name) { return Path{} << path << (path == "/" ? "" : "/") << name; }

// The pending path sits at the end of pending_, from begin_ on.
Lookup::Lookup(std::string_view path, const Path& whole) : whole_(whole), begin_(kWalkBytes - path.size()) {
  std::memcpy(pending_ + begin_, path.data(), path.size());
}

std::string_view Lookup::next(bool& more) {
  const std::string_view rest{pending_ + begin_, kWalkBytes - begin_};
  const std::size_t slash = rest.find('/');
  more = slash != std::string_view::npos;
  begin_ += more ? slash + 1 : rest.size();
  return head(rest, slash);
}

void Lookup::follow(std::string_view target, bool more) {
  if (more) {
    pending_[--begin_] = '/';
  } else {
    begin_ = kWalkBytes;
  }
  begin_ -= target.size();
  std::memcpy(pending_ + begin_, target.data(), target.size());
}

}  // namespace wbd
