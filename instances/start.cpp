// start: each listed directory checked, its instance's control group
// made where the kernel has cgroup v2, and its launcher forked, recorded,
// then let go to exec.

#include "guard.hpp"

namespace wbd {
namespace {

// Where groups go: inside the service's own group where OpenRC made one
// and runs this in it, else /watchbrisolmered; one an instance, named by
// its directory's device and inode.
constexpr std::string_view kGroupsName = "watchbrisolmered";
constexpr std::string_view kServiceGroup = "openrc.";  // OpenRC's group of a service: openrc.NAME

GroupPath g_groups;  // where this action makes groups, as a path in the hierarchy: "/watchbrisolmered"

// Forks the launcher's process and records it before it may exec, with
// interrupts held from the fork to the record: no kill of this process,
// at any point, leaves a launcher that no record names.
bool launch(const char* listed, int directory, int members, Record& record) {
  int go_pipe[2];
  int report[2];
  if (pipe2(go_pipe, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    say(refusing(listed) << ": cannot make a pipe: " << error_text(errno));
    return false;
  }
  hold_interrupts();
  const pid_t child = fork();
  if (child == 0) {
    become_launcher({go_pipe[0], go_pipe[1], report[1], report[0], directory, members});
  }
  close(go_pipe[0]);
  close(report[1]);
  Process process;
  record.launcher.pid = child;
  record.group = child;  // the child's setsid makes the group its own
  record.made_in = g_namespaces;
  bool started = false;
  if (child < 0) {
    say(refusing(listed) << ": cannot fork: " << error_text(errno));
  } else if (read_process(child, process) && (record.start = process.start) != 0 && write_record(record)) {
    started = write_all(go_pipe[1], "", 1);
  } else {
    say(refusing(listed) << ": its record could not be written to " << g_records_path.view()
                         << ", so the launcher was not started");
  }
  close(go_pipe[1]);  // unwritten, the child ends
  release_interrupts();
  if (const int error = started ? exec_error(report[0]) : 0; error != 0) {
    if (error < 0) {
      say(refusing(listed) << ": its control group " << record.cgroup << " cannot be joined: " << error_text(-error));
    } else {
      say(refusing(listed) << ": " << kLauncher << " cannot be run there: " << error_text(error));
    }
    started = false;
    hold_interrupts();
    remove_record(record);
    release_interrupts();
  }
  close(report[0]);
  if (child > 0 && !started) {
    reap(child);
  }
  return started;
}

// Whether the instance may be started: not while one runs (`running`), nor
// over a record that stands in the way, of which the message before says
// more.
bool may_start(const char* listed, const Record& instance, bool& running) {
  for (int i = 0; i < g_count; ++i) {
    const Record& record = g_records[i];
    if (record.ino == 0 || record.dev != instance.dev || record.ino != instance.ino) {
      continue;
    }
    switch (record.verdict) {
      case Verdict::kRuns:
        running = true;
        return false;
      case Verdict::kEnding:
        say(refusing(listed) << ": a stop was cut short while its launcher's group still runs: stop again");
        return false;
      case Verdict::kOrphans:
      case Verdict::kRefused:
        say(refusing(listed) << ": see the line above");
        return false;
      case Verdict::kStale:
      case Verdict::kGone:
        break;
    }
  }
  return true;
}

// Walks the listed path once, checking each directory on the way: the
// instance is the directory where the walk ends, held open for the
// launcher. Its physical path goes into the record, which holds it on one
// line.
int open_instance(const char* listed, Record& instance, Place& home) {
  if (Line refusal; !check_directory(listed, home, refusal)) {
    say(refusal);
    return -1;
  }
  const std::string_view path = home.path.view();
  if (path.find('\n') != std::string_view::npos) {
    say(refusing(listed) << ": its physical path has a newline in it");
    close_place(home);
    return -1;
  }
  std::memcpy(instance.dir, path.data(), path.size());
  instance.dir[path.size()] = '\0';
  instance.dev = home.status.st_dev;
  instance.ino = home.status.st_ino;
  return home.fd;
}

// Makes the instance's control group, empty, and opens its cgroup.procs
// for the launcher to join; -1 where it cannot, having said why.
int make_instance_group(const char* listed, Record& instance) {
  const auto group = GroupPath{} << g_groups.view() << "/" << instance.dev << "-" << instance.ino;
  const int members = make_group(group.view(), refusing(listed) << ": its control group " << group.view());
  if (members >= 0) {
    std::memcpy(instance.cgroup, group.c_str(), group.view().size() + 1);
  }
  return members;
}

bool start_one(const char* listed) {
  if (listed[0] != '/') {
    say(Line{} << "WatchBrisolmereD: refusing \"" << listed << "\" in DIRECTORIES of " << kConfig
               << ": not an absolute path (one directory a line; a name with a newline cannot be listed)");
    return false;
  }
  Record instance;
  Place home;
  const int directory = open_instance(listed, instance, home);
  if (directory < 0) {
    return false;
  }
  bool running = false;
  bool fine = may_start(listed, instance, running);
  if (Line refusal; fine && !check_companion_in(home, refusal)) {
    say(refusal);
    fine = false;
  }
  if (fine && g_count == kMaxRecords) {  // its launcher would run unrecorded here, so unseen by a second listing
    say(too_many());
    fine = false;
  }
  int members = -1;
  if (fine && g_hierarchy >= 0 && (members = make_instance_group(listed, instance)) < 0) {
    fine = false;
  }
  fine = fine && launch(listed, directory, members, instance);
  if (members >= 0) {
    close(members);
    if (!fine) {
      remove_group(instance.cgroup);
    }
  }
  instance.in_group = members >= 0;
  close_place(home);
  if (fine) {  // a second listing of it finds it running
    instance.verdict = Verdict::kRuns;
    g_records[g_count++] = instance;
  }
  return fine || running;
}

}  // namespace

// Where start makes groups: inside the service's own group where OpenRC
// made one and runs this in it, else /watchbrisolmered. Root's alone.
bool find_groups() {
  char text[kPathBytes];
  const ssize_t got = read_file("/proc/self/cgroup", text, sizeof text);
  std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0};
  while (!lines.empty()) {
    const std::string_view line = next_line(lines);
    const std::string_view own = line.starts_with("0::/") ? after(line, 3) : std::string_view{};
    const std::size_t slash = own.rfind('/');
    if (slash != std::string_view::npos && after(own, slash + 1).starts_with(kServiceGroup) &&
        own.size() + kNameBytes < kGroupBytes - 1) {  // with an instance's name, as a record holds it
      g_groups << own;
    }
  }
  if (g_groups.view().empty()) {
    g_groups << "/" << kGroupsName;
    if (!make_group_directory(g_groups.view())) {
      say(Line{} << "WatchBrisolmereD: cannot create the control group " << g_groups.view() << ": "
                 << error_text(errno));
      return false;
    }
  }
  if (GroupPath first; groups_root_alone(g_groups.view(), first) != 1) {
    say(Line{} << "WatchBrisolmereD: refusing the control group " << g_groups.view() << ": " << first.view()
               << " must be root's, and writable by no one else");
    return false;
  }
  return true;
}

// The bound on instances: as many as the records that one action holds.
// A start with nothing to start: said, rather than an exit 0 that a
// device set up with no directory would run on, silently, with nothing.
int not_configured() {
  say(Line{} << "WatchBrisolmereD: not configured: its configuration file is missing or lists no directory in "
                "DIRECTORIES, so nothing is started");
  return kBadConfig;
}

Line too_many() {
  return Line{} << kRefusing << "more than " << kMaxRecords << " directories, the most that it keeps records of";
}

int start_all(char* const* listed, int listed_count) {
  if (listed_count == 0) {
    return not_configured();
  }
  bool fine = true;
  for (int i = 0; i < listed_count; ++i) {
    fine = start_one(listed[i]) && fine;
  }
  return fine ? kOk : kFailed;
}

}  // namespace wbd
