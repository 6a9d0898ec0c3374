// The companion check.
//
// Refuses a companion that an account other than root could replace. The
// launcher runs as root and starts whatever ./WatchBrisolmere is in its
// directory, so whoever can write to that directory, to the companion, to
// a #! interpreter or ELF loader of it, or to a directory on the way to any
// of them, gets root at the next start. Each must be root's, with neither
// the group's nor the others' write bit (the sticky bit does not matter).
//
// Paths are walked as the kernel walks them, a component at a time through
// descriptors that are never followed: each symbolic link from the
// directory that holds it (absolute ones from /), at most 40 a lookup, ".."
// physically, a name that a slash follows refused unless it is a
// directory. What is proved is what is read: a #! line or an ELF header
// comes from the very file that was inspected. It needs no program, no
// fork and no /proc, and fails closed: whatever it cannot look at is
// refused, never passed.

#include <sys/stat.h>

#include <algorithm>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr std::string_view kCompanion = "WatchBrisolmere";
constexpr int kMaxInterpreters = 5;          // as deep as the kernel follows #! lines
constexpr std::size_t kScriptHead = 256;     // where a kernel since 5.1 looks for the #! path: bytes 2 to 254
constexpr std::size_t kOldScriptHead = 128;  // where an older one does, cutting the path at byte 126
constexpr std::size_t kPathMax = kPathBytes - 1;

// The path with a backslash as \\, a newline as \n and any other control
// byte as \ooo: any name fits in one line.
void show(Line& line, std::string_view path) {
  constexpr unsigned char kDelete = 0x7f;
  constexpr unsigned kOctal = 8;
  for (const char byte : path) {
    const auto code = static_cast<unsigned char>(byte);
    if (byte == '\\') {
      line << "\\\\";
    } else if (byte == '\n') {
      line << "\\n";
    } else if (code < ' ' || code == kDelete) {
      const char escaped[] = {'\\', static_cast<char>('0' + code / (kOctal * kOctal)),
                              static_cast<char>('0' + code / kOctal % kOctal), static_cast<char>('0' + code % kOctal)};
      line << std::string_view{escaped, sizeof escaped};
    } else {
      line << std::string_view{&byte, 1};
    }
  }
}

// A refusal's line: the path shown, the reason, and what was being checked.
Line refusal_line(std::string_view path, const Line& reason, std::string_view context) {
  auto line = Line{} << kRefusing;
  show(line, path);
  return line << " " << reason.view() << context;
}

Line too_long() { return Line{} << "is longer than " << kPathMax << " bytes, the longest path Linux takes"; }

// Where a walk ended, and the directory that holds it by `name`, from which
// it can be opened for reading.
struct Found {
  Place place;
  Place parent;
  Text<kNameBytes> name;
};

void close_found(Found& found) {
  close_place(found.place);
  close_place(found.parent);
}

struct Header {
  char bytes[kScriptHead];
  std::size_t size;
};

// How a path of a file's own is read: the #! line as kernels since 5.1 read
// it, as older ones do, or the ELF loader.
enum class Reading { kScript, kOldScript, kLoader };

// One check: the account that it runs as, the interpreter being checked
// (said after the reason), and where a refusal goes, which it returns as
// a value rather than says.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpadded"  // the account beside 8-byte fields
#endif
class Checker {
 public:
  explicit Checker(Line& refusal) : refusal_(refusal), me_(geteuid()) { refusal_ = Line{}; }
  bool check_directory(std::string_view listed, Place& home);
  bool check_companion_in(const Place& home);

 private:
  bool refuse(std::string_view path, const Line& reason);
  bool inspect(const Place& place);
  bool open_in(int from, const char* name, Place& place);
  bool open_root(Place& place);
  bool step_up(Place& here);
  bool follow_link(Place& link, Lookup& lookup, Place& here, bool more, int& links);
  bool start_walk(const Place& from, std::string_view path, Place& here);
  bool fits(const Place& here, std::string_view component, Place& next);
  bool walk(const Place& from, std::string_view path, Found& found);
  int read_head(const Found& found, Header& header);
  bool elf_loader(int opened, std::string_view path, const Header& header, Path& loader);
  bool check_interpreter(const Place& home, std::string_view script, Reading reading, std::string_view path, int depth);
  bool check_file(const Place& home, Found& found, int depth);

  Line& refusal_;
  std::string_view context_;
  uid_t me_;  // named where it cannot read
};
#ifdef __clang__
#pragma clang diagnostic pop
#endif

bool Checker::refuse(std::string_view path, const Line& reason) {
  refusal_ = refusal_line(path, reason, context_);
  return false;
}

// The file or directory is root's and writable by no one else.
bool Checker::inspect(const Place& place) {
  const std::string_view path = place.path.view();
  const mode_t mode = place.status.st_mode & kModeBits;
  if (place.status.st_uid != 0) {
    return refuse(path, Line{} << "is owned by uid " << place.status.st_uid << ", not root");
  }
  if ((mode & S_IWOTH) != 0) {
    return refuse(path, (Line{} << "is writable by others (mode ").octal(mode) << ")");
  }
  if ((mode & S_IWGRP) != 0) {
    return refuse(path, (Line{} << "is writable by its group (mode ").octal(mode) << ")");
  }
  return true;
}

// Opens `name` in `from` as the kernel's lookup meets it, not following
// it, into `place`, whose path is set.
bool Checker::open_in(int from, const char* name, Place& place) {
  place.fd = openat(from, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place.fd >= 0 && fstatat(place.fd, "", &place.status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  const int error = errno;
  close_place(place);
  const std::string_view path = place.path.view();
  if (error == EACCES) {  // the directory that holds it could not be searched
    const std::size_t slash = path.rfind('/');
    return refuse(slash == 0 ? "/" : head(path, slash), Line{} << "cannot be searched or read by uid " << me_);
  }
  return refuse(path,
                error == ENOENT ? Line{} << "does not exist" : Line{} << "cannot be inspected: " << error_text(error));
}

bool Checker::open_root(Place& place) {
  close_place(place);
  place.path = Path{} << "/";
  return open_in(AT_FDCWD, "/", place) && inspect(place);
}

// `path` and `name` joined, as a physical path.
// Physically up, to what the directory's own ".." is: inspected on the way down.
bool Checker::step_up(Place& here) {
  const std::string_view path = here.path.view();
  const std::size_t slash = path.rfind('/');
  Place above;
  above.path = Path{} << (slash == 0 ? "/" : head(path, slash));
  if (!open_in(here.fd, "..", above)) {
    return false;
  }
  close_place(here);
  here = above;
  return true;
}

// Reads the link open in `link` into the lookup, from / when it is
// absolute, else from the link's own directory, `here`.
bool Checker::follow_link(Place& link, Lookup& lookup, Place& here, bool more, int& links) {
  if (++links > kMaxLinks) {
    close_place(link);
    return refuse(lookup.whole().view(), Line{} << "has too many symbolic links");
  }
  char target[kPathBytes];
  const ssize_t got = readlinkat(link.fd, "", target, sizeof target);
  const int error = errno;
  close_place(link);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
    return refuse(link.path.view(), Line{} << "cannot be read as a symbolic link: "
                                           << (got < 0 ? error_text(error) : "it is empty or too long"));
  }
  const std::string_view followed{target, static_cast<std::size_t>(got)};
  lookup.follow(followed, more);
  return !followed.starts_with('/') || open_root(here);
}

// Where a lookup of `path` starts: at / for an absolute one, else at `from`.
bool Checker::start_walk(const Place& from, std::string_view path, Place& here) {
  if (path.starts_with('/')) {
    return open_root(here);
  }
  if ((here.fd = fcntl(from.fd, F_DUPFD_CLOEXEC, 0)) < 0) {
    return refuse(from.path.view(), Line{} << "cannot be inspected: " << error_text(errno));
  }
  here.path = from.path;
  here.status = from.status;
  return true;
}

// The path of `component` in `here`, into `next`, if it is one that Linux
// takes.
bool Checker::fits(const Place& here, std::string_view component, Place& next) {
  if (here.path.view().size() + 1 + component.size() > kPathMax) {
    const auto shown = Line{} << here.path.view() << "/" << component;
    return refuse(shown.view(), too_long());
  }
  next.path = joined(here.path.view(), component);
  if (component.size() >= kNameBytes) {
    return refuse(next.path.view(),
                  Line{} << "has a name longer than " << kNameBytes - 1 << " bytes, the longest a file system takes");
  }
  return true;
}

// Walks `path` from `from` (its directory, inspected already) as one lookup
// of the kernel's, inspecting every directory it passes through and what it
// ends at, which it leaves open in `found`.
bool Checker::walk(const Place& from, std::string_view path, Found& found) {
  close_found(found);
  if (path.size() > kPathMax) {  // the kernel takes none longer, and the lookup has room for none
    return refuse(head(path, kPathMax), too_long());
  }
  Place& here = found.place;
  const Path whole = path.starts_with('/') ? Path{} << path : joined(from.path.view(), path);
  if (!start_walk(from, path, here)) {
    return false;
  }
  Lookup lookup{path, whole};
  int links = 0;
  while (!lookup.done()) {
    bool more = false;  // a name that a slash follows must be a directory
    const std::string_view component = lookup.next(more);
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      if (!step_up(here)) {
        return false;
      }
      continue;
    }
    Place next;
    if (!fits(here, component, next)) {
      return false;
    }
    const auto name = Text<kNameBytes>{} << component;
    if (!open_in(here.fd, name.c_str(), next)) {
      return false;
    }
    if (S_ISLNK(next.status.st_mode)) {
      if (!follow_link(next, lookup, here, more, links)) {
        return false;
      }
      continue;
    }
    const bool usable = inspect(next) && (!more || S_ISDIR(next.status.st_mode) ||
                                          refuse(next.path.view(), Line{} << "is not a directory"));
    if (!usable) {
      close_place(next);
      return false;
    }
    close_place(found.parent);
    found.parent = here;
    found.name = name;
    here = next;
  }
  return true;
}

// Opens the file found for reading, through the directory that holds it,
// and reads its first bytes: that very file, or a refusal. Returns the
// open descriptor, or -1.
int Checker::read_head(const Found& found, Header& header) {
  const std::string_view path = found.place.path.view();
  const int opened =
      openat(found.parent.fd, found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    refuse(path, error == EACCES ? Line{} << "cannot be searched or read by uid " << me_
                                 : Line{} << "cannot be read: " << error_text(error));
    return -1;
  }
  struct stat status {};
  const bool same = fstat(opened, &status) == 0 && status.st_dev == found.place.status.st_dev &&
                    status.st_ino == found.place.status.st_ino;
  const ssize_t got = same ? pread(opened, header.bytes, sizeof header.bytes, 0) : -1;
  const int error = errno;
  if (!same || got < 0) {
    close(opened);
    refuse(path,
           !same ? Line{} << "was replaced while it was checked" : Line{} << "cannot be read: " << error_text(error));
    return -1;
  }
  header.size = static_cast<std::size_t>(got);
  return opened;
}

// Where an ELF file's fields lie, for its class: ELF32 or ELF64.
struct ElfLayout {
  std::size_t word;           // an address's or an offset's size
  std::size_t header;         // the file header's size
  std::size_t entry;          // a program header's size
  std::size_t table_at;       // e_phoff
  std::size_t entry_size_at;  // e_phentsize
  std::size_t entries_at;     // e_phnum
  std::size_t offset_at;      // p_offset
  std::size_t file_size_at;   // p_filesz
};
constexpr ElfLayout kElf32{4, 52, 32, 28, 42, 44, 4, 16};
constexpr ElfLayout kElf64{8, 64, 56, 32, 54, 56, 8, 32};
constexpr std::size_t kLargestEntry = 56;

// A field of `size` bytes at `offset` of `from`, in the file's byte order.
unsigned long long elf_field(const unsigned char* from, std::size_t offset, std::size_t size, bool big) {
  constexpr unsigned kByteBits = 8;
  unsigned long long value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<unsigned long long>(from[offset + (big ? size - 1 - i : i)]) << (kByteBits * i);
  }
  return value;
}

// The program interpreter of the ELF file open as `opened`, as the
// kernel's ELF loader finds it: the first PT_INTERP, of 2 to 4096 bytes
// ending in a NUL. None where the kernel would not run the file.
bool Checker::elf_loader(int opened, std::string_view path, const Header& header, Path& loader) {
  constexpr unsigned long long kInterp = 3;  // PT_INTERP
  constexpr unsigned long long kMostHeaderBytes = 65536;
  constexpr std::size_t kTypeBytes = 4;
  constexpr std::size_t kClass = 4;
  constexpr std::size_t kData = 5;
  constexpr char kClass64 = 2;
  constexpr char kBigEndian = 2;
  const ElfLayout& elf = header.bytes[kClass] == kClass64 ? kElf64 : kElf32;
  const bool big = header.bytes[kData] == kBigEndian;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.bytes);
  const unsigned long long table = elf_field(bytes, elf.table_at, elf.word, big);
  const unsigned long long entry_size = elf_field(bytes, elf.entry_size_at, 2, big);
  const unsigned long long entries = elf_field(bytes, elf.entries_at, 2, big);
  if (header.size < elf.header || entry_size != elf.entry || entries == 0 || entries * entry_size > kMostHeaderBytes) {
    return true;  // no ELF file that the kernel runs
  }
  unsigned char entry[kLargestEntry];
  unsigned long long index = 0;
  for (; index < entries; ++index) {
    if (pread(opened, entry, entry_size, static_cast<off_t>(table + index * entry_size)) !=
        static_cast<ssize_t>(entry_size)) {
      return refuse(path, Line{} << "cannot be read: its program headers are cut short");
    }
    if (elf_field(entry, 0, kTypeBytes, big) == kInterp) {
      break;
    }
  }
  const unsigned long long size = index < entries ? elf_field(entry, elf.file_size_at, elf.word, big) : 0;
  char named[kPathBytes];
  if (size < 2 || size > sizeof named) {
    return true;  // none, or one that the kernel refuses to run
  }
  if (pread(opened, named, size, static_cast<off_t>(elf_field(entry, elf.offset_at, elf.word, big))) !=
      static_cast<ssize_t>(size)) {
    return refuse(path, Line{} << "cannot be read: its program interpreter is cut short");
  }
  if (named[size - 1] == '\0') {
    loader << std::string_view{named};
  }
  return true;
}

// Walks the path of an interpreter of the file at `script` from the launcher's
// directory, where the kernel opens it, and holds it, and what it runs in
// turn, to the rule.
bool Checker::check_interpreter(const Place& home, std::string_view script, Reading reading, std::string_view path,
                                int depth) {
  Line context;
  context << (reading == Reading::kLoader ? " (checking the program interpreter of "
                                          : " (checking the interpreter of ");
  show(context, script);
  context << (reading == Reading::kOldScript ? ", as a kernel before 5.1 reads it" : "") << ")";
  const std::string_view outer = context_;
  context_ = context.view();
  Found found;
  // The kernel's ELF loader runs its interpreter as it is, without one of its own.
  const bool fine = walk(home, path, found) && (reading == Reading::kLoader || check_file(home, found, depth));
  close_found(found);
  context_ = outer;
  return fine;
}

// The path on a #! line after "#!" and any blanks, up to a blank, a newline
// or a NUL, within the first `within` bytes.
Text<kScriptHead> script_interpreter(std::string_view bytes, std::size_t within) {
  constexpr std::string_view kBlanks = " \t";
  constexpr std::string_view kEnds{" \t\n\0", 4};
  const std::string_view line = head(bytes, within - 1);
  const std::size_t first = std::min(line.find_first_not_of(kBlanks, 2), line.size());
  const std::size_t end = std::min(line.find_first_of(kEnds, first), line.size());
  return Text<kScriptHead>{} << head(after(line, first), end - first);
}

// Holds what the kernel runs for the file found to the rule: the
// interpreter on its #! line as each kernel reads it, and theirs in turn,
// `depth` of them followed so far; or, for an ELF file, its loader. Closes
// what it found once it has read the file.
bool Checker::check_file(const Place& home, Found& found, int depth) {
  if (!S_ISREG(found.place.status.st_mode)) {
    return true;  // the kernel runs regular files only
  }
  const std::string_view path = found.place.path.view();
  Header header{};
  Path loader;
  const int opened = read_head(found, header);
  close_found(found);
  if (opened < 0) {
    return false;
  }
  const std::string_view bytes{header.bytes, header.size};
  const bool elf = bytes.starts_with("\177ELF");
  const bool read = !elf || elf_loader(opened, path, header, loader);
  close(opened);
  if (!read) {
    return false;
  }
  if (elf) {
    return loader.view().empty() || check_interpreter(home, path, Reading::kLoader, loader.view(), depth);
  }
  if (depth >= kMaxInterpreters || !bytes.starts_with("#!")) {
    return true;
  }
  const auto interpreter = script_interpreter(bytes, kScriptHead);
  const auto old_interpreter = script_interpreter(bytes, kOldScriptHead);
  return interpreter.view().empty() ||
         (check_interpreter(home, path, Reading::kScript, interpreter.view(), depth + 1) &&
          (old_interpreter.view().empty() || old_interpreter.view() == interpreter.view() ||
           check_interpreter(home, path, Reading::kOldScript, old_interpreter.view(), depth + 1)));
}

// The first half of the check: the directory at the absolute path
// `listed`, and every directory on the way, which it leaves open (O_PATH)
// in `home`, where the launcher is to run.
bool Checker::check_directory(std::string_view listed, Place& home) {
  Found found;
  bool fine = walk(Place{}, listed, found);
  close_place(found.parent);
  home = found.place;
  if (fine && !S_ISDIR(home.status.st_mode)) {
    fine = refuse(home.path.view(), Line{} << "is not a directory");
  }
  if (!fine) {
    close_place(home);
  }
  return fine;
}

// The second half: the companion in `home`, and what the kernel runs for it.
bool Checker::check_companion_in(const Place& home) {
  Found found;
  const bool fine = walk(home, kCompanion, found) && check_file(home, found, 0);
  close_found(found);
  return fine;
}

}  // namespace

bool check_directory(std::string_view listed, Place& home, Line& refusal) {
  return Checker{refusal}.check_directory(listed, home);
}

bool check_companion_in(const Place& home, Line& refusal) { return Checker{refusal}.check_companion_in(home); }

namespace {

int check_refused(const Line& refusal) {
  const auto whole = Line{} << refusal.view() << "\n";
  static_cast<void>(write_all(STDERR_FILENO, whole.c_str(), whole.view().size()));
  return kFailed;
}

}  // namespace

// check-companion DIRECTORY: the check alone, for the systemd unit and for
// integrators' scripts. Silent and 0 for a safe layout; else one line on
// stderr and 1. A relative path is from the working directory.
int check_main(int argc, char** argv) {
  if (argc != 2) {
    constexpr std::string_view kUsageLine = "usage: check-companion DIRECTORY\n";
    static_cast<void>(write_all(STDERR_FILENO, kUsageLine.data(), kUsageLine.size()));
    return kUsage;
  }
  const std::string_view given{argv[1]};
  char cwd[kPathBytes] = "";
  if (!given.starts_with('/')) {
    const char* got = getcwd(cwd, sizeof cwd);
    if (got == nullptr || cwd[0] != '/') {  // "(unreachable)" outside the root
      return check_refused(Line{} << kRefusing << "check-companion cannot tell its working directory: "
                                  << (got == nullptr && errno != ENOENT ? error_text(errno) : "it is gone"));
    }
  }
  const std::string_view base{cwd};
  const std::string_view joint = base.empty() || base == "/" ? "" : "/";
  if (base.size() + joint.size() + given.size() > kPathMax) {
    return check_refused(refusal_line(given, too_long(), {}));
  }
  const auto directory = Path{} << base << joint << given;
  Place home;
  Line refusal;
  const bool fine = check_directory(directory.view(), home, refusal) && check_companion_in(home, refusal);
  close_place(home);
  return fine ? kOk : check_refused(refusal);
}

}  // namespace wbd
