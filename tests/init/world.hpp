// The init script run as a package installs it, for the init table and its
// benchmark: a root directory in mount and PID namespaces of its own,
// chrooted into, whose /usr is this system's under an overlay, holding the
// script, the guard program (with its name check-companion as a link) and
// a launcher where the package puts them, and an empty /run of 1 MiB. A shell script (the table's lib
// and the given lines) runs there as its PID 1's child; what it prints is
// the outcome. With BusyBox, BusyBox's sh and applets stand in for
// Debian's; with a userland, its applets are all there is. Needs root.
#pragma once

#include <chrono>
#include <string>

namespace wbd {

struct World {
  std::string init_script;     // each of these is copied in as the package puts it
  std::string openwrt_script;  // copied to /wbd/openwrt, for a row to put in place, with rc.common's stand-in
  std::string instances;
  std::string check;      // a companion check of its own (1.8.0's script), in place of the link to instances
  std::string floor;      // copied to /wbd/floor: a program that exits at once, for a benchmark's floor
  std::string without;    // copied to /wbd/without: runs a command as on a kernel without close_range or cgroup v2
  std::string subreaper;  // copied to /wbd/subreaper: runs a command as a subreaper that never reaps
  std::string leave;      // copied to /wbd/leave: a companion's process that daemonizes, or calls setsid or setpgid
  std::string launcher;
  std::string table;  // the directory with the table's lib and companion
  std::string lines;  // run after the table's lib
  bool busybox = false;
  // A BusyBox that is the whole userland: its applets alone in /usr/bin and
  // /usr/sbin, the script's PATH; this system's tools in /wbd/bin and
  // /wbd/sbin, after them on the row's PATH, for what the row needs beyond.
  std::string userland;
  std::chrono::seconds deadline{120};  // then the namespace is killed
};

struct Outcome {
  int status;  // the shell's exit status; 97: past the deadline
  std::string out;
  std::string err;
  double seconds;
};

Outcome run_in_world(const World& world);

// Where BusyBox is installed, or "".
std::string busybox_path();

}  // namespace wbd
