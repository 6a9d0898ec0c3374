// The records: one file an instance in the record directory, named by its
// directory's device and inode, in a format of lines that each version
// has extended. Every form is read here, and this version's written.

#include <dirent.h>

#include <algorithm>
#include <cstdio>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr std::string_view kRecordSuffix = ".pid";
constexpr std::string_view kFreshPrefix = "new.";  // a record being written, before its rename
constexpr std::string_view kNoGroup = "-";
// A stop's mark: its start time, at a width that any such time fits.
constexpr std::size_t kMarkDigits = 19;

// A record's lines, by version. 1.5: the launcher's PID, its start time
// and the listed directory. 1.6: PID, start time, the launcher's group,
// the boot, the physical directory. 1.8: those, its device and inode
// ("DEV INO"), and a stop's start time once one began. 1.10 on: PID, start
// time, group, boot, directory, "DEV INO", the PID and time namespaces
// that those numbers belong to ("PID TIME"), its control group's path
// ("-": none), and the stop mark, 0 until a stop begins.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpadded"  // three flags beside two words
#endif
struct RecordForm {
  int lines;
  int mark_line;    // the stop mark's line, from 1; 0: none
  bool booted;      // with the group and the boot: 1.6 on
  bool identified;  // with "DEV INO": 1.8 on; else the directory as root sees it now
  bool grouped;     // with the namespaces and the control group: 1.10 on
};
#ifdef __clang__
#pragma clang diagnostic pop
#endif
constexpr RecordForm kRecordForms[] = {
    {3, 0, false, false, false},  // 1.5
    {5, 0, true, false, false},   // 1.6
    {6, 0, true, true, false},    // 1.8
    {7, 7, true, true, false},    // 1.8, with a stop begun
    {9, 9, true, true, true},     // 1.10 on, as record_text writes it
};
constexpr int kMostLines = 9;
constexpr int kDirectoryLine = 5;  // from 1.6 on; 1.5's third
constexpr int kIdentityLine = 6;
constexpr int kNamespacesLine = 7;
constexpr int kGroupLine = 8;

const RecordForm* form_of(int lines) {
  const auto* form = std::find_if(std::begin(kRecordForms), std::end(kRecordForms),
                                  [lines](const RecordForm& each) { return each.lines == lines; });
  return form == std::end(kRecordForms) ? nullptr : form;
}

Text<kNameBytes> record_name(unsigned long long dev, unsigned long long ino) {
  return Text<kNameBytes>{} << dev << "-" << ino << kRecordSuffix;
}

// An earlier version's record: the instance is its directory as root sees it now.
void identify_by_path(Record& record) {
  struct stat status {};
  if (stat(record.dir, &status) == 0) {
    record.dev = status.st_dev;
    record.ino = status.st_ino;
  }
}

// "FIRST SECOND", two numbers.
bool parse_pair(std::string_view line, unsigned long long& first, unsigned long long& second) {
  const std::size_t space = line.find(' ');
  return space != std::string_view::npos && parse_number(head(line, space), first) &&
         parse_number(after(line, space + 1), second);
}

// A path of the record's own into `into`, of `size` bytes with its NUL.
bool copy_line(std::string_view line, char* into, std::size_t size) {
  if (line.size() >= size) {
    return false;
  }
  std::memcpy(into, line.data(), line.size());
  into[line.size()] = '\0';
  return true;
}

// This version's form of the record, kRecordForms' last. The stop mark is
// at a fixed width: a stop writes it in place, so that it needs no free
// inode or block, which a full /run at shutdown may not have.
Text<kRecordBytes> record_text(const Record& record, unsigned long long stopping) {
  Text<kRecordBytes> text;
  text << static_cast<int>(record.launcher.pid) << "\n"
       << record.start << "\n"
       << static_cast<int>(record.group) << "\n"
       << g_boot.view() << "\n"
       << record.dir << "\n"
       << record.dev << " " << record.ino << "\n"
       << record.made_in.pid << " " << record.made_in.time << "\n"
       << (record.cgroup[0] != '\0' ? std::string_view{record.cgroup} : kNoGroup) << "\n";
  const auto mark = Text<kNameBytes>{} << stopping;
  for (std::size_t pad = mark.view().size(); pad < kMarkDigits; ++pad) {
    text << "0";
  }
  return text << mark.view() << "\n";
}

// This version's name is the instance, which a record refused unread keeps.
void identify_by_name(Record& record) {
  const std::string_view name{record.name};
  const std::size_t dash = name.find('-');
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (dash != std::string_view::npos && parse_number(head(name, dash), dev) &&
      parse_number(head(after(name, dash + 1), name.size() - dash - 1 - kRecordSuffix.size()), ino)) {
    record.dev = dev;
    record.ino = ino;
  }
}

bool is_record_name(std::string_view name) {
  return name.size() > kRecordSuffix.size() && name.size() < kNameBytes && name.ends_with(kRecordSuffix);
}

}  // namespace

Path g_records_path;
int g_records_dir = -1;
Record g_records[kMaxRecords];
int g_count = 0;

Line about(const Record& record) {
  return Line{} << "WatchBrisolmereD: refusing " << g_records_path.view() << "/" << record.name;
}

bool parse_record(std::string_view text, Record& record) {
  std::string_view lines[kMostLines];
  int count = 0;
  while (!text.empty() && count < kMostLines) {
    lines[count++] = next_line(text);
  }
  const RecordForm* form = form_of(count);
  unsigned long long pid = 0;
  unsigned long long group = 0;
  if (form == nullptr || !parse_number(lines[0], pid) || !parse_number(lines[1], record.start) || pid > kMaxPid) {
    return false;
  }
  std::string_view dir = lines[2];
  if (!form->booted) {
    if (!dir.starts_with('/')) {
      return false;
    }
    group = pid;  // a session of its own, by setsid, and no boot
  } else if (!parse_number(lines[2], group) || group > kMaxPid || lines[3] != g_boot.view()) {
    return false;
  } else {
    dir = lines[kDirectoryLine - 1];
  }
  record.launcher.pid = static_cast<pid_t>(pid);
  record.group = static_cast<pid_t>(group);
  if (dir.empty() || !copy_line(dir, record.dir, sizeof record.dir)) {
    return false;
  }
  if (!form->identified) {
    identify_by_path(record);
    return true;
  }
  if (!parse_pair(lines[kIdentityLine - 1], record.dev, record.ino)) {
    return false;
  }
  if (form->grouped) {
    const std::string_view cgroup = lines[kGroupLine - 1];
    if (cgroup != kNoGroup && (!cgroup.starts_with('/') || cgroup.find("/..") != std::string_view::npos ||
                               !copy_line(cgroup, record.cgroup, sizeof record.cgroup))) {
      return false;
    }
    if (!parse_pair(lines[kNamespacesLine - 1], record.made_in.pid, record.made_in.time)) {
      return false;
    }
  }
  return form->mark_line == 0 || parse_number(lines[form->mark_line - 1], record.stopping);
}

// Through a new file renamed into place: never through a link, never seen
// half-written. An earlier version's record of it is removed.
bool write_record(Record& record) {
  const auto text = record_text(record, record.stopping);
  const auto name = record_name(record.dev, record.ino);
  // Not a record's name: one left by a kill between open and rename is
  // never read as a record.
  const auto fresh = Text<kNameBytes>{} << kFreshPrefix << getpid() << "." << record.dev << "-" << record.ino;
  unlinkat(g_records_dir, fresh.c_str(), 0);  // a leftover of a process that had our PID
  const int descriptor =
      openat(g_records_dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRootOnlyFile);
  if (descriptor < 0) {
    return false;
  }
  const bool written = write_all(descriptor, text.c_str(), text.view().size());
  if (close(descriptor) != 0 || !written || renameat(g_records_dir, fresh.c_str(), g_records_dir, name.c_str()) != 0) {
    const int error = errno;
    unlinkat(g_records_dir, fresh.c_str(), 0);
    errno = error;
    return false;
  }
  if (record.name[0] != '\0' && name.view() != record.name) {
    unlinkat(g_records_dir, record.name, 0);  // the earlier version's; the new one stands
  }
  std::memcpy(record.name, name.c_str(), name.view().size() + 1);
  return true;
}

// Writes the stop mark into the record's own bytes, where they are this
// version's record of it unmarked: no new file, no new block.
bool mark_record(const Record& record) {
  const auto unmarked = record_text(record, 0);
  const auto marked = record_text(record, record.stopping);
  const int descriptor = openat(g_records_dir, record.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  char now[kRecordBytes];
  struct stat status {};
  const ssize_t got = pread(descriptor, now, sizeof now, 0);
  const std::size_t size = unmarked.view().size();
  const std::size_t mark_at = size - kMarkDigits - 1;
  bool fine = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
              got == static_cast<ssize_t>(size) && std::string_view{now, size} == unmarked.view();
  if (!fine) {
    errno = EEXIST;  // not what this version wrote: rewritten whole instead
  } else {
    fine = pwrite(descriptor, marked.c_str() + mark_at, kMarkDigits, static_cast<off_t>(mark_at)) ==
           static_cast<ssize_t>(kMarkDigits);
  }
  const int error = errno;
  close(descriptor);
  errno = error;
  return fine;
}

void remove_record(const Record& record) {
  if (unlinkat(g_records_dir, record.name, 0) != 0 && errno != ENOENT) {
    say(Line{} << "WatchBrisolmereD: cannot remove " << g_records_path.view() << "/" << record.name << ": "
               << error_text(errno));
  }
}

bool list_records() {
  const int descriptor = fcntl(g_records_dir, F_DUPFD_CLOEXEC, 0);
  DIR* dir = descriptor < 0 ? nullptr : fdopendir(descriptor);
  if (dir == nullptr) {
    say(Line{} << "WatchBrisolmereD: cannot read " << g_records_path.view() << ": " << error_text(errno));
    return false;
  }
  g_count = 0;
  bool whole = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::string_view{entry->d_name}.starts_with(kFreshPrefix)) {
      // Every record is written under the lock, which this action holds:
      // a new one left is a writer's that was killed before its rename.
      static_cast<void>(unlinkat(g_records_dir, entry->d_name, 0));  // a read-only /run keeps it, harmlessly
      continue;
    }
    if (!is_record_name(entry->d_name)) {
      continue;
    }
    if (g_count == kMaxRecords) {
      whole = false;
      break;
    }
    Record& record = g_records[g_count++];
    record = Record{};
    std::memcpy(record.name, entry->d_name, std::strlen(entry->d_name) + 1);
    identify_by_name(record);
  }
  closedir(dir);
  if (!whole) {
    say(Line{} << "WatchBrisolmereD: more than " << kMaxRecords << " records in " << g_records_path.view());
  }
  return whole;
}

bool named_as_written(const Record& record) { return record_name(record.dev, record.ino).view() == record.name; }

}  // namespace wbd
