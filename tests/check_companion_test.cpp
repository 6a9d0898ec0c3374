// The companion check over a table of layouts. Each row builds its layout
// under a root-owned 0755 tmpfs in a private mount namespace, so the table
// sees nothing of where the checkout lies, and then:
//  - runs the check, the compiled guard by its name check-companion, as the
//    unit does (given the instance's absolute path) and as an integrator's
//    script may (in the directory, given "."), with nothing on PATH;
//  - runs ./WatchBrisolmere there as the launcher does (chdir, then execve),
//    to show which file the kernel really runs in that layout.
// Every executable script of a layout writes its tag to $WBD_RAN. Some rows
// cap the check's descriptors or processes, or give it no /proc: it must
// refuse, never pass, when it cannot do its work. Needs root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 1000;     // the account that must not get root
constexpr uid_t kNobody = 65534;       // a non-root account that the check may run as
constexpr const char* kBase = "/mnt";  // a tmpfs here, in the test's own mount namespace
constexpr const char* kCompanion = "WatchBrisolmere";
constexpr const char* kRefusal = "not starting WatchBrisolmereD: ";
// How long one process of the table may take before it is killed and its
// row fails: far more than a check needs on a loaded machine, and less, in
// WBD_TEST_DEADLINE seconds, where the table runs alone.
std::chrono::seconds deadline() {
  const char* seconds = std::getenv("WBD_TEST_DEADLINE");
  return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 60);
}

constexpr const char* kShellLine = "#!/bin/sh";

// Replaces each "@" in `text` with the row's root directory.
std::string at(const std::string& root, std::string text) {
  for (std::size_t i = 0; (i = text.find('@', i)) != std::string::npos; i += root.size()) text.replace(i, 1, root);
  return text;
}

// What foreign_elf makes: 64 or 32 bits, big-endian or little.
struct ElfForm {
  bool wide = true;
  bool big = false;
  std::size_t before = 0;  // program headers ahead of PT_INTERP
  std::size_t size = 0;    // PT_INTERP's p_filesz; 0: its name and one NUL
  std::size_t cut = 0;     // the file's bytes; 0: all of them
  bool terminated = true;  // the name ends in a NUL
};

// Builds one row's layout under its root; paths are relative to it, and "@"
// in a link target or a #! line stands for it as the check sees it.
class Tree {
 public:
  Tree(std::string root, std::string seen) : root_(std::move(root)), seen_(std::move(seen)) {}
  const std::string& seen() const { return seen_; }

  void dir(const std::string& path, mode_t mode = 0755, uid_t uid = 0) const {
    fs::create_directories(full(path));
    own(path, mode, uid);
  }
  // A script that writes `tag` to $WBD_RAN when it runs, or when it runs as
  // an interpreter.
  void script(const std::string& path, const std::string& shebang, const std::string& tag, mode_t mode = 0755,
              uid_t uid = 0) const {
    write(path, at(seen_, shebang) + "\nprintf %s " + tag + " >\"$WBD_RAN\"\n");
    own(path, mode, uid);
  }
  // The same, as `name` in the directory `dir`, by a descriptor of it: for
  // a path longer than the system's calls take whole.
  void script_in(const std::string& dir, const std::string& name, const std::string& tag) const {
    const int at = open(full(dir).c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(at, 0) << std::strerror(errno);
    const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    close(at);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string content = std::string(kShellLine) + "\nprintf %s " + tag + " >\"$WBD_RAN\"\n";
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool owned = fchown(fd, 0, 0) == 0 && fchmod(fd, 0755) == 0;
    close(fd);
    ASSERT_TRUE(written && owned);
  }
  void fifo(const std::string& path) const {
    ASSERT_EQ(mkfifo(full(path).c_str(), 0755), 0) << path;
    own(path, 0755, 0);
  }
  // A socket, or the null device's node, at `path`.
  void socket_at(const std::string& path) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = full(path);
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.c_str(), name.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    close(fd);
    own(path, 0755, 0);
  }
  void device(const std::string& path) const {
    ASSERT_EQ(mknod(full(path).c_str(), S_IFCHR | 0755, makedev(1, 3)), 0) << std::strerror(errno);
    own(path, 0755, 0);
  }
  // A tmpfs of `options` on the directory `path`, made before.
  void tmpfs(const std::string& path, const std::string& options) const {
    ASSERT_EQ(mount("layer", full(path).c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  }
  // A copy of the ELF executable `from` whose program interpreter is
  // `loader` ("@" for the row's root), as uid's.
  void elf(const std::string& from, const std::string& path, const std::string& loader, uid_t uid) const {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), sizeof(ElfW(Ehdr)));
    ElfW(Ehdr) header;
    std::memcpy(&header, bytes.data(), sizeof header);
    bool patched = false;
    for (int i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) entry;
      std::memcpy(&entry, bytes.data() + header.e_phoff + i * sizeof entry, sizeof entry);
      if (entry.p_type != PT_INTERP) continue;
      const std::string named = at(seen_, loader);
      ASSERT_LT(named.size(), entry.p_filesz) << from << "'s interpreter has no room for " << named;
      std::string room(entry.p_filesz, '\0');  // NULs after the shorter path, as the kernel takes it
      room.replace(0, named.size(), named);
      bytes.replace(entry.p_offset, entry.p_filesz, room);
      patched = true;
    }
    ASSERT_TRUE(patched) << from << " has no program interpreter";
    write(path, bytes);
    own(path, 0755, uid);
  }
  // An ELF executable of another architecture's, made field by field: its
  // class and byte order, `before` other program headers ahead of its
  // PT_INTERP, whose bytes are `loader` ("@" for the row's root) and NULs
  // to `size` bytes; the file cut to `cut` bytes if given.
  void foreign_elf(const std::string& path, const ElfForm& form, const std::string& loader) const {
    const std::size_t word = form.wide ? 8 : 4, header = form.wide ? 64 : 52, entry = form.wide ? 56 : 32;
    const std::size_t entries = form.before + 1;
    const std::size_t named_at = header + entries * entry;
    const std::string named = at(seen_, loader);
    const std::size_t size = form.size != 0 ? form.size : named.size() + (form.terminated ? 1 : 0);
    ASSERT_LE(named.size(), size);
    std::string bytes(named_at + size, '\0');
    const auto put = [&](std::size_t offset, std::size_t bytes_of, unsigned long long value) {
      for (std::size_t i = 0; i < bytes_of; ++i) {
        bytes[offset + (form.big ? bytes_of - 1 - i : i)] = static_cast<char>((value >> (8 * i)) & 0xff);
      }
    };
    bytes.replace(0, 4, "\177ELF");
    bytes[4] = form.wide ? 2 : 1;                                          // EI_CLASS
    bytes[5] = form.big ? 2 : 1;                                           // EI_DATA
    bytes[6] = 1;                                                          // EI_VERSION
    put(16, 2, 2);                                                         // ET_EXEC
    put(18, 2, form.big ? (form.wide ? 21 : 8) : (form.wide ? 183 : 40));  // PPC64, MIPS, AArch64, ARM
    put(20, 4, 1);
    put(form.wide ? 32 : 28, word, header);                   // e_phoff
    put(form.wide ? 54 : 42, 2, entry);                       // e_phentsize
    put(form.wide ? 56 : 44, 2, entries);                     // e_phnum
    const std::size_t interp = header + form.before * entry;  // the others stay PT_NULL
    put(interp, 4, 3);                                        // PT_INTERP
    put(interp + (form.wide ? 8 : 4), word, named_at);        // p_offset
    put(interp + (form.wide ? 32 : 16), word, size);          // p_filesz
    bytes.replace(named_at, named.size(), named);
    if (form.cut != 0) bytes.resize(form.cut);
    write(path, bytes);
    own(path, 0755, 0);
  }
  void copy(const std::string& from, const std::string& path, uid_t uid) const {
    fs::copy_file(from, full(path));
    own(path, 0755, uid);
  }
  void link(const std::string& path, const std::string& target) const {
    fs::create_symlink(at(seen_, target), full(path));
  }
  // `path` as the first of `count` relative links, all in its directory,
  // the others named prefix1 and on, the last of which points at `target`.
  void chain(const std::string& path, const std::string& prefix, int count, const std::string& target) const {
    const std::string in = fs::path(full(path)).parent_path().string() + "/";
    std::string previous = target;
    for (int i = 1; i < count; ++i) {
      fs::create_symlink(previous, in + prefix + std::to_string(i));
      previous = prefix + std::to_string(i);
    }
    link(path, previous);
  }
  // A POSIX ACL that grants `uid` write, as setfacl -m u:UID:rwx does; the
  // kernel shows the mask in the group's bits of the mode.
  void grant_write(const std::string& path, uid_t uid) const {
    struct Entry {
      std::uint16_t tag, perm;
      std::uint32_t id;
    };
    constexpr std::uint32_t kVersion = 2, kNoId = ~0U;
    const Entry entries[] = {{0x01, 7, kNoId}, {0x02, 7, uid}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}};
    std::string value(reinterpret_cast<const char*>(&kVersion), sizeof kVersion);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    ASSERT_EQ(setxattr(full(path).c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << "setxattr: " << std::strerror(errno);
  }
  void own(const std::string& path, mode_t mode, uid_t uid) const {
    ASSERT_EQ(chown(full(path).c_str(), uid, 0), 0) << path;
    ASSERT_EQ(chmod(full(path).c_str(), mode), 0) << path;  // after chown, which clears set-id bits
  }

 private:
  std::string full(const std::string& path) const { return root_ + "/" + path; }
  void write(const std::string& path, const std::string& content) const {
    std::ofstream(full(path), std::ios::binary) << content;
  }

  std::string root_;
  std::string seen_;
};

struct Row {
  const char* name;
  std::function<void(const Tree&)> build;
  std::string dir;        // the instance's directory
  std::string refusal;    // the reason the check must print, after "not starting WatchBrisolmereD: "; empty: it passes
  std::string runs;       // the tag of the script that the kernel runs there; empty: none
  uid_t as = 0;           // the account that the check and the companion run as
  bool own_root = false;  // the layout is all there is, with no /proc: the check and the companion run chrooted into it
  int files = 0;          // at most this many descriptors for the check (RLIMIT_NOFILE); 0: no limit of the row's
  int pids = 0;           // at most this many processes of the check's at once, in a pids cgroup; 0: no limit
  bool gone = false;      // the directory is removed once each process has changed to it
  std::string relative_refusal;  // the reason when given ".", where it differs
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::string kShell = kShellLine;
// The bytes of a #! path that a kernel before 5.1 keeps: bytes 2 to 126 of
// its 128-byte buffer, the last of which it sets to NUL.
constexpr std::size_t kOldPath = 125;
// The program interpreter of this system's /bin/true: a loader to copy.
std::string elf_loader() {
  std::ifstream in("/bin/true", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) entry;
    std::memcpy(&entry, bytes.data() + header.e_phoff + i * sizeof entry, sizeof entry);
    if (entry.p_type == PT_INTERP) return bytes.substr(entry.p_offset).c_str();
  }
  return "";
}
// An ELF companion of `form` whose loader, @/ld/loader, uid 1000 owns.
void foreign_companion(const Tree& t, const ElfForm& form) {
  t.dir("app");
  t.dir("ld");
  t.copy(elf_loader(), "ld/loader", kOtherUser);
  t.foreign_elf("app/WatchBrisolmere", form, "@/ld/loader");
}
const std::string kForeignLoader =
    "@/ld/loader is owned by uid 1000, not root (checking the program interpreter of @/app/WatchBrisolmere)";
// A companion whose interpreter uid 1000 owns: whatever stops the check
// from reading it must not let it pass.
void evil_interpreter(const Tree& t) {
  t.dir("app");
  t.dir("i");
  t.script("i/evil", kShell, "evil", 0755, kOtherUser);
  t.script("app/WatchBrisolmere", "#!@/i/evil", "companion");
}
const std::string kEvilInterpreter =
    "@/i/evil is owned by uid 1000, not root (checking the interpreter of @/app/WatchBrisolmere)";
// The layout of most rows: one directory, "app", and a script companion
// in it, each with the mode and owner that the row gives.
struct App {
  mode_t dir_mode = 0755;
  uid_t dir_owner = 0;
  mode_t mode = 0755;
  uid_t owner = 0;
  const char* tag = "companion";
};
std::function<void(const Tree&)> app(App a) {
  return [a](const Tree& t) {
    t.dir("app", a.dir_mode, a.dir_owner);
    t.script("app/WatchBrisolmere", kShell, a.tag, a.mode, a.owner);
  };
}

// A companion whose #! line is `line` bytes long, its newline included,
// naming /i/ and x's; and in /i/ a script for each count of x's that
// `files` gives, of uid 1000's where it says so. Chrooted, so that each
// length is exact.
std::function<void(const Tree&)> shebang_of(std::size_t line, std::vector<std::pair<std::size_t, bool>> files) {
  return [line, files](const Tree& t) {
    constexpr std::size_t kAround = std::string_view("#!/i/\n").size();
    t.dir("app");
    t.dir("i");
    for (const auto& [xs, evil] : files) {
      const char* tag = evil ? "evil" : xs == line - kAround ? "long" : "lookalike";
      t.script("i/" + std::string(xs, 'x'), kShell, tag, 0755, evil ? kOtherUser : 0);
    }
    t.script("app/WatchBrisolmere", "#!/i/" + std::string(line - kAround, 'x'), "companion");
  };
}
std::string interpreter_of(std::size_t xs, const char* reading = "") {
  return "/i/" + std::string(xs, 'x') + " is owned by uid 1000, not root (checking the interpreter of " +
         "/app/WatchBrisolmere" + reading + ")";
}

// The directory, under names of 200 bytes, in which the companion's
// physical path is exactly `length` bytes long.
std::string deep_dir(std::size_t length) {
  constexpr std::size_t kName = 200;
  std::size_t left = length - std::string_view("/WatchBrisolmere").size();
  std::string dir;
  for (; left > kName + 3; left -= kName + 1) dir += "/" + std::string(kName, 'd');
  return dir + "/" + std::string(left - 1, 'd');
}
std::function<void(const Tree&)> deep(std::size_t length) {
  return [length](const Tree& t) {
    const std::string dir = deep_dir(length).substr(1);
    t.dir(dir);
    t.script_in(dir, kCompanion, "companion");
  };
}

// clang-format off
const std::vector<Row> kRows = {
  // Layouts that the check must let start.
  {"versioned relative link", [](const Tree& t) {
     t.dir("app");
     t.script("app/WatchBrisolmere-1.2", kShell, "companion");
     t.link("app/WatchBrisolmere", "WatchBrisolmere-1.2");
   }, "@/app", "", "companion"},
  {"link through sub/..", [](const Tree& t) {
     t.dir("app");
     t.dir("lib/x");
     t.link("app/sub", "../lib/x");
     t.script("lib/WatchBrisolmere-1.2", kShell, "companion");
     t.link("app/WatchBrisolmere", "sub/../WatchBrisolmere-1.2");
   }, "@/app", "", "companion"},
  {"instance directory that is a link", [](const Tree& t) {
     t.dir("real/app");
     t.script("real/app/WatchBrisolmere", kShell, "companion");
     t.link("inst", "real/app");
   }, "@/inst", "", "companion"},
  {"setgid directory, setuid companion of root's", app({.dir_mode = 02755, .mode = 04755}), "@/app", "", "companion"},
  {"sticky directory that only root can write", app({.dir_mode = 01755}), "@/app", "", "companion"},
  // Where a #! path ends, as each kernel reads it: the newline at byte 126,
  // 127 or 128, and a kernel before 5.1 keeps bytes 2 to 126.
  {"#! line of 127 bytes", shebang_of(127, {{121, false}, {120, true}}), "/app", "", "long", 0, true},
  {"#! line of 128 bytes", shebang_of(128, {{122, false}, {121, true}}), "/app", "", "long", 0, true},
  // With no newline in its first 256 bytes, a kernel since 5.1 runs nothing.
  {"#! line of 257 bytes", shebang_of(257, {{251, true}, {250, false}, {122, false}}), "/app", "", "", 0, true},
  {"companion at a physical path of 4,095 bytes", deep(4095), deep_dir(4095), "", "companion", 0, true},
  {"script run by /bin/sh, blank and argument on its line", [](const Tree& t) {
     t.dir("app");
     t.script("app/WatchBrisolmere", "#! /bin/sh -e", "companion");
   }, "@/app", "", "companion"},
  {"40 links to the directory and 40 more to the companion", [](const Tree& t) {
     t.dir("real");
     t.script("real/c", kShell, "companion");
     t.chain("real/WatchBrisolmere", "c", 40, "c");
     t.chain("inst", "d", 40, "real");
   }, "@/inst", "", "companion"},
  {"40 links to the companion, over two components of its lookup", [](const Tree& t) {
     t.dir("app/sub");
     t.script("app/sub/c", kShell, "companion");
     t.chain("app/s", "s", 20, "sub");
     t.chain("app/WatchBrisolmere", "w", 20, "s/c");
   }, "@/app", "", "companion"},
  {"companion through a name of 255 bytes", [](const Tree& t) {
     t.dir("app/" + std::string(255, 'n'));
     t.script("app/" + std::string(255, 'n') + "/c", kShell, "companion");
     t.link("app/WatchBrisolmere", std::string(255, 'n') + "/c");
   }, "@/app", "", "companion"},
  {"sixth interpreter, which the kernel never runs", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("app/WatchBrisolmere", "#!@/i/1", "companion");
     for (int i = 1; i <= 4; ++i) t.script("i/" + std::to_string(i), "#!@/i/" + std::to_string(i + 1), std::to_string(i));
     t.script("i/5", "#!@/i/6", "5");
     t.copy("/bin/sh", "i/6", kOtherUser);  // never run: the kernel stops at five
   }, "@/app", "", ""},

  {"companion that is a FIFO, which the kernel never runs", [](const Tree& t) {
     t.dir("app");
     t.fifo("app/WatchBrisolmere");
   }, "@/app", "", ""},
  // A #! path ends at a blank, a newline or a NUL, and nowhere else.
  {"NUL after the interpreter", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/ok", kShell, "ok");
     t.script("i/okx", kShell, "evil", 0755, kOtherUser);
     t.script("app/WatchBrisolmere", std::string("#!@/i/ok") + '\0' + "x", "companion");
   }, "@/app", "", "ok"},
  {"tab after the interpreter", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/ok", kShell, "ok");
     t.script("i/ok\t-x", kShell, "evil", 0755, kOtherUser);
     t.script("app/WatchBrisolmere", "#!@/i/ok\t-x", "companion");
   }, "@/app", "", "ok"},
  {"relative interpreter of root's, from the working directory", [](const Tree& t) {
     t.dir("app");
     t.dir("opt");
     t.script("app/interp", kShell, "interp");
     t.script("opt/interp", kShell, "evil", 0755, kOtherUser);  // beside the script itself
     t.script("opt/script", "#!interp", "companion");
     t.link("app/WatchBrisolmere", "../opt/script");
   }, "@/app", "", "interp"},
  {"absolute link target of root's, from /", [](const Tree& t) {
     t.dir("opt");
     t.script("opt/c", kShell, "companion");
     // What the target would name from the link's own directory.
     t.dir("app" + t.seen() + "/opt");
     t.script("app" + t.seen() + "/opt/c", kShell, "lookalike", 0755, kOtherUser);
     t.link("app/WatchBrisolmere", "@/opt/c");
   }, "@/app", "", "companion"},
  {"companion that is a socket, which the kernel never runs", [](const Tree& t) {
     t.dir("app");
     t.socket_at("app/WatchBrisolmere");
   }, "@/app", "", ""},
  {"companion that is a device, which the kernel never runs", [](const Tree& t) {
     t.dir("app");
     t.device("app/WatchBrisolmere");
   }, "@/app", "", ""},
  {"ELF companion and its loader, root's", [](const Tree& t) {
     t.dir("app");
     t.dir("ld");
     t.copy(elf_loader(), "ld/loader", 0);
     t.elf("/bin/true", "app/WatchBrisolmere", "@/ld/loader", 0);
   }, "@/app", "", ""},
  {"mount point on the way, its root root's alone", [](const Tree& t) {
     t.dir("app", 0777);
     t.tmpfs("app", "mode=0755");
     t.script("app/WatchBrisolmere", kShell, "companion");
   }, "@/app", "", "companion"},
  {"no /proc, in a root of its own", [](const Tree& t) {
     t.dir("app");
     t.dir("opt");
     t.script("opt/c", "#!/bin/sh", "companion");
     t.link("app/WatchBrisolmere", "../opt/c");
   }, "/app", "", "companion", 0, true},
  {"one process at most: the check forks nothing", evil_interpreter, "@/app", kEvilInterpreter, "evil", 0, false, 0, 1},
  {"eight descriptors: enough for the check's whole work", evil_interpreter, "@/app", kEvilInterpreter, "evil", 0,
   false, 8},

  // Layouts that the check must refuse.
  {"#! line of 129 bytes", shebang_of(129, {{123, false}, {122, true}, {121, false}}), "/app",
   interpreter_of(122, ", as a kernel before 5.1 reads it"), "long", 0, true},
  {"#! line of 255 bytes", shebang_of(255, {{249, true}, {248, false}, {122, false}}), "/app", interpreter_of(249),
   "evil", 0, true},
  {"#! line of 256 bytes", shebang_of(256, {{250, true}, {249, false}, {122, false}}), "/app", interpreter_of(250),
   "evil", 0, true},
  {"companion at a physical path of 4,096 bytes", deep(4096), deep_dir(4096),
   deep_dir(4096) + "/WatchBrisolmere is longer than 4095 bytes, the longest path Linux takes", "companion",
   0, true},
  {"sticky directory that others, not its group, can write", app({.dir_mode = 01757}),
   "@/app", "@/app is writable by others (mode 1757)", "companion"},
  {"the rest of a path after a link", [](const Tree& t) {
     t.dir("app");
     t.dir("safe");
     t.link("app/lnk", "../safe");
     t.script("safe/WatchBrisolmere", kShell, "evil", 0755, kOtherUser);
     t.link("app/WatchBrisolmere", "lnk/WatchBrisolmere");
   }, "@/app", "@/safe/WatchBrisolmere is owned by uid 1000, not root", "evil"},
  {"relative link up into an open directory", [](const Tree& t) {
     t.dir("a/app/lib");
     t.dir("a/open", 0777);
     t.script("a/open/WatchBrisolmere", kShell, "open");
     // What the link would name from the working directory: a binary, so
     // that no #! line of its sends the check elsewhere.
     t.dir("open");
     t.copy("/bin/true", "open/WatchBrisolmere", 0);
     t.link("a/app/lib/WatchBrisolmere", "../../open/WatchBrisolmere");
     t.link("a/app/WatchBrisolmere", "lib/WatchBrisolmere");
   }, "@/a/app", "@/a/open is writable by others (mode 777)", "open"},
  {"companion writable by others, not its group", app({.mode = 0757}),
   "@/app", "@/app/WatchBrisolmere is writable by others (mode 757)", "companion"},
  {"group-writable directory", app({.dir_mode = 0775}),
   "@/app", "@/app is writable by its group (mode 775)", "companion"},
  {"companion of a system account's", app({.owner = 1, .tag = "evil"}),
   "@/app", "@/app/WatchBrisolmere is owned by uid 1, not root", "evil"},
  {"directory of a system account's", app({.dir_owner = 2}), "@/app", "@/app is owned by uid 2, not root", "companion"},
  {"absolute link target, from /", [](const Tree& t) {
     t.dir("lib");
     t.script("lib/c", kShell, "evil", 0755, kOtherUser);
     // What the target would name from the link's own directory.
     t.dir("app" + t.seen() + "/lib");
     t.script("app" + t.seen() + "/lib/c", kShell, "lookalike");
     t.link("app/WatchBrisolmere", "@/lib/c");
   }, "@/app", "@/lib/c is owned by uid 1000, not root", "evil"},
  {"path through a regular file", [](const Tree& t) {
     t.dir("app");
     t.script("app/f", kShell, "f");
     t.script("app/c", kShell, "companion");
     t.link("app/WatchBrisolmere", "f/../c");
   }, "@/app", "@/app/f is not a directory", ""},
  {"backslash in an interpreter's name", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/a\\nb", kShell, "evil", 0755, kOtherUser);
     t.script("i/anb", kShell, "lookalike");
     t.script("i/a\nb", kShell, "lookalike");
     t.script("app/WatchBrisolmere", "#!@/i/a\\nb", "companion");
   }, "@/app", "@/i/a\\\\nb is owned by uid 1000, not root (checking the interpreter of @/app/WatchBrisolmere)",
   "evil"},
  {"carriage return at the end of the #! line", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/ok\r", kShell, "evil", 0755, kOtherUser);
     t.script("i/ok", kShell, "lookalike");
     t.script("app/WatchBrisolmere", "#!@/i/ok\r", "companion");
   }, "@/app", "@/i/ok\\015 is owned by uid 1000, not root (checking the interpreter of @/app/WatchBrisolmere)",
   "evil"},
  // Chrooted, so that the path that an old kernel cuts short is the same in every run.
  {"interpreter path that a kernel before 5.1 cuts short", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     const std::string name(200, 'x');
     t.script("i/" + name, kShell, "long");
     t.script("i/" + name.substr(0, kOldPath - (t.seen() + "/i/").size()), kShell, "evil", 0755, kOtherUser);
     t.script("app/WatchBrisolmere", "#!@/i/" + name, "companion");
   }, "@/app", "@/i/" + std::string(kOldPath - 3, 'x') + " is owned by uid 1000, not root (checking the interpreter of "
   "@/app/WatchBrisolmere, as a kernel before 5.1 reads it)", "long", 0, true},
  {"directory writable by others, not its group", app({.dir_mode = 0757}),
   "@/app", "@/app is writable by others (mode 757)", "companion"},
  {"sticky directory that others can write", app({.dir_mode = 01777}),
   "@/app", "@/app is writable by others (mode 1777)", "companion"},
  {"group-writable companion", app({.mode = 0775}),
   "@/app", "@/app/WatchBrisolmere is writable by its group (mode 775)", "companion"},
  {"ACL that grants a named user write", [](const Tree& t) {
     t.dir("app");
     t.script("app/WatchBrisolmere", kShell, "companion");
     t.grant_write("app/WatchBrisolmere", kOtherUser);
   }, "@/app", "@/app/WatchBrisolmere is writable by its group (mode 775)", "companion"},
  {"companion of another user's", app({.owner = kOtherUser, .tag = "evil"}),
   "@/app", "@/app/WatchBrisolmere is owned by uid 1000, not root", "evil"},
  {"link target that ends in a newline", [](const Tree& t) {
     t.dir("app");
     t.script("app/evil\n", kShell, "evil", 0755, kOtherUser);
     t.script("app/evil", kShell, "lookalike");
     t.link("app/WatchBrisolmere", "evil\n");
   }, "@/app", "@/app/evil\\n is owned by uid 1000, not root", "evil"},
  {"directory whose name ends in a newline", [](const Tree& t) {
     t.dir("app\n", 0755, kOtherUser);
     t.script("app\n/WatchBrisolmere", kShell, "evil");
     t.dir("app");
     t.script("app/WatchBrisolmere", kShell, "lookalike");
   }, "@/app\n", "@/app\\n is owned by uid 1000, not root", "evil"},
  {"backslash in a name", [](const Tree& t) {
     t.dir("a\\cb", 0777);
     t.script("a\\cb/WatchBrisolmere", kShell, "companion");
   }, "@/a\\cb", "@/a\\\\cb is writable by others (mode 777)", "companion"},
  {"instance path through link/..", [](const Tree& t) {
     t.dir("t/app");
     t.dir("t/deep/x");
     t.link("t/app/sub", "../deep/x");
     t.script("t/deep/WatchBrisolmere", kShell, "evil", 0755, kOtherUser);
     t.script("t/app/WatchBrisolmere", kShell, "lookalike");
   }, "@/t/app/sub/..", "@/t/deep/WatchBrisolmere is owned by uid 1000, not root", "evil"},
  {"interpreter of another user's, blank and argument on the line", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/interp", kShell, "evil", 0755, kOtherUser);
     t.script("app/WatchBrisolmere", "#! @/i/interp -x", "companion");
   }, "@/app", "@/i/interp is owned by uid 1000, not root (checking the interpreter of @/app/WatchBrisolmere)",
   "evil"},
  {"interpreter path that the kernel reads past byte 128", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     const std::string name(200, 'x');
     const std::string cut = name.substr(0, kOldPath - (t.seen() + "/i/").size());
     t.script("i/" + name, kShell, "evil", 0755, kOtherUser);
     t.script("i/" + cut, kShell, "lookalike");
     t.script("app/WatchBrisolmere", "#!@/i/" + name, "companion");
   }, "@/app", "@/i/" + std::string(200, 'x') + " is owned by uid 1000, not root (checking the interpreter of @/app/WatchBrisolmere)",
   "evil"},
  {"nested interpreter", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/evil", kShell, "evil", 0755, kOtherUser);
     t.script("i/mid", "#!\t@/i/evil", "mid");
     t.script("app/WatchBrisolmere", "#!@/i/mid", "companion");
   }, "@/app", "@/i/evil is owned by uid 1000, not root (checking the interpreter of @/i/mid)", "evil"},
  {"relative interpreter, from the working directory", [](const Tree& t) {
     t.dir("app");
     t.dir("lib");
     t.script("app/interp", kShell, "evil", 0755, kOtherUser);
     t.script("lib/interp", kShell, "lookalike");  // beside the script itself
     t.script("lib/script", "#!interp", "companion");
     t.link("app/WatchBrisolmere", "../lib/script");
   }, "@/app", "@/app/interp is owned by uid 1000, not root (checking the interpreter of @/lib/script)", "evil"},
  {"fifth interpreter of another user's", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("app/WatchBrisolmere", "#!@/i/1", "companion");
     for (int i = 1; i <= 4; ++i) t.script("i/" + std::to_string(i), "#!@/i/" + std::to_string(i + 1), std::to_string(i));
     t.copy("/bin/sh", "i/5", kOtherUser);  // runs script 4
   }, "@/app", "@/i/5 is owned by uid 1000, not root (checking the interpreter of @/i/4)", "4"},
  {"link loop", [](const Tree& t) {
     t.dir("app");
     t.link("app/WatchBrisolmere", "loop");
     t.link("app/loop", "WatchBrisolmere");
   }, "@/app", "@/app/WatchBrisolmere has too many symbolic links", ""},
  {"41 links to the companion", [](const Tree& t) {
     t.dir("app");
     t.script("app/c", kShell, "companion");
     t.chain("app/WatchBrisolmere", "c", 41, "c");
   }, "@/app", "@/app/WatchBrisolmere has too many symbolic links", ""},
  {"41 links to the companion, over two components of its lookup", [](const Tree& t) {
     t.dir("app/sub");
     t.script("app/sub/c", kShell, "companion");
     t.chain("app/s", "s", 21, "sub");
     t.chain("app/WatchBrisolmere", "w", 20, "s/c");
   }, "@/app", "@/app/WatchBrisolmere has too many symbolic links", ""},
  {"companion through a name of 256 bytes, which no file system takes", [](const Tree& t) {
     t.dir("app");
     t.link("app/WatchBrisolmere", std::string(256, 'n') + "/c");
   }, "@/app", "@/app/" + std::string(256, 'n') + " has a name longer than 255 bytes, the longest a file system takes",
   ""},
  {"root directory writable by others", [](const Tree& t) {
     t.dir("", 0777);
     t.dir("app");
     t.script("app/WatchBrisolmere", kShell, "companion");
   }, "@/app", "/ is writable by others (mode 777)", "companion", 0, true},
  {"missing companion", [](const Tree& t) { t.dir("app"); },
   "@/app", "@/app/WatchBrisolmere does not exist", ""},
  {"unreadable script, checked by an account other than root", [](const Tree& t) {
     t.dir("app");
     t.dir("i");
     t.script("i/evil", kShell, "evil", 0755, kOtherUser);
     t.script("app/WatchBrisolmere", "#!@/i/evil", "companion", 0711);
   }, "@/app", "@/app/WatchBrisolmere cannot be searched or read by uid 65534", "evil", kNobody},
  // Not told apart from a script without reading it, so refused alike.
  {"unreadable ELF, checked by an account other than root", [](const Tree& t) {
     t.dir("app");
     t.copy("/bin/true", "app/WatchBrisolmere", 0);
     t.own("app/WatchBrisolmere", 0711, 0);
   }, "@/app", "@/app/WatchBrisolmere cannot be searched or read by uid 65534", "", kNobody},
  {"directory that the checking account cannot search", app({.dir_mode = 0700}),
   "@/app", "@/app cannot be searched or read by uid 65534", "", kNobody},

  // The check cannot do its work: it refuses, even where the layout is unsafe.
  {"four descriptors: too few, refused", evil_interpreter, "@/app", "/mnt cannot be inspected: Too many open files",
   "evil", 0, false, 4},
  {"FIFO on the way", [](const Tree& t) {
     t.dir("app");
     t.fifo("app/p");
     t.script("app/c", kShell, "companion");
     t.link("app/WatchBrisolmere", "p/../c");
   }, "@/app", "@/app/p is not a directory", ""},
  {"socket on the way", [](const Tree& t) {
     t.dir("app");
     t.socket_at("app/s");
     t.script("app/c", kShell, "companion");
     t.link("app/WatchBrisolmere", "s/../c");
   }, "@/app", "@/app/s is not a directory", ""},
  {"device on the way", [](const Tree& t) {
     t.dir("app");
     t.device("app/d");
     t.script("app/c", kShell, "companion");
     t.link("app/WatchBrisolmere", "d/../c");
   }, "@/app", "@/app/d is not a directory", ""},
  {"mount point on the way that others can write", [](const Tree& t) {
     t.dir("app");
     t.tmpfs("app", "mode=0777");
     t.script("app/WatchBrisolmere", kShell, "companion");
   }, "@/app", "@/app is writable by others (mode 777)", "companion"},
  {"ELF companion whose loader another account owns", [](const Tree& t) {
     t.dir("app");
     t.dir("ld");
     t.copy(elf_loader(), "ld/loader", kOtherUser);
     t.elf("/bin/true", "app/WatchBrisolmere", "@/ld/loader", 0);
   }, "@/app", "@/ld/loader is owned by uid 1000, not root (checking the program interpreter of @/app/WatchBrisolmere)",
   ""},
  {"ELF interpreter whose loader another account owns", [](const Tree& t) {
     t.dir("app");
     t.dir("ld");
     t.copy(elf_loader(), "ld/loader", kOtherUser);
     t.elf("/bin/sh", "ld/sh", "@/ld/loader", 0);
     t.script("app/WatchBrisolmere", "#!@/ld/sh", "companion");
   }, "@/app", "@/ld/loader is owned by uid 1000, not root (checking the program interpreter of @/ld/sh)",
   "companion"},
  {"loader on a path through a group-writable directory", [](const Tree& t) {
     t.dir("app");
     t.dir("ld", 0775);
     t.copy(elf_loader(), "ld/loader", 0);
     t.elf("/bin/true", "app/WatchBrisolmere", "@/ld/loader", 0);
   }, "@/app", "@/ld is writable by its group (mode 775) (checking the program interpreter of @/app/WatchBrisolmere)",
   ""},
  // Companions as other architectures build them (ARMv5, ARMv7 and MIPS
  // are 32-bit; MIPS is big-endian), and the kernel's bounds on the
  // program headers and the interpreter's name, each side of each.
  {"ELF32 companion, little-endian, whose loader another account owns", [](const Tree& t) {
     foreign_companion(t, {.wide = false});
   }, "@/app", kForeignLoader, ""},
  {"ELF32 big-endian companion, three program headers before its loader's, which another account owns",
   [](const Tree& t) { foreign_companion(t, {.wide = false, .big = true, .before = 3}); }, "@/app", kForeignLoader, ""},
  {"ELF64 big-endian companion whose loader another account owns", [](const Tree& t) {
     foreign_companion(t, {.big = true});
   }, "@/app", kForeignLoader, ""},
  {"ELF companion with 64 KiB of program headers, its loader's last, another account's", [](const Tree& t) {
     foreign_companion(t, {.wide = false, .before = 2047});
   }, "@/app", kForeignLoader, ""},
  {"ELF companion with more than 64 KiB of program headers, which the kernel does not run", [](const Tree& t) {
     foreign_companion(t, {.wide = false, .before = 2048});
   }, "@/app", "", ""},
  {"ELF companion whose loader's name takes 4096 bytes, another account's loader", [](const Tree& t) {
     foreign_companion(t, {.size = 4096});
   }, "@/app", kForeignLoader, ""},
  {"ELF companion whose loader's name takes 4097 bytes, which the kernel does not run", [](const Tree& t) {
     foreign_companion(t, {.size = 4097});
   }, "@/app", "", ""},
  {"ELF companion whose loader's name is one byte, another account's loader beside it", [](const Tree& t) {
     t.dir("app");
     t.copy(elf_loader(), "app/L", kOtherUser);
     t.foreign_elf("app/WatchBrisolmere", {}, "L");
   }, "@/app", "@/app/L is owned by uid 1000, not root (checking the program interpreter of @/app/WatchBrisolmere)",
   ""},
  {"ELF companion whose loader's name is its NUL alone, which the kernel does not run", [](const Tree& t) {
     t.dir("app");
     t.foreign_elf("app/WatchBrisolmere", {}, "");
   }, "@/app", "", ""},
  {"ELF companion whose loader's name ends in no NUL, which the kernel does not run", [](const Tree& t) {
     foreign_companion(t, {.terminated = false});
   }, "@/app", "", ""},
  {"ELF companion cut short in its loader's name", [](const Tree& t) {
     foreign_companion(t, {.cut = 64 + 56 + 3});
   }, "@/app", "@/app/WatchBrisolmere cannot be read: its program interpreter is cut short", ""},
  {"ELF companion cut short in its program headers", [](const Tree& t) {
     foreign_companion(t, {.cut = 64 + 10});
   }, "@/app", "@/app/WatchBrisolmere cannot be read: its program headers are cut short", ""},
  {"ELF companion of its header alone", [](const Tree& t) {
     foreign_companion(t, {.cut = 64});
   }, "@/app", "@/app/WatchBrisolmere cannot be read: its program headers are cut short", ""},
  {"ELF companion cut short in its header, which the kernel does not run", [](const Tree& t) {
     foreign_companion(t, {.cut = 63});
   }, "@/app", "", ""},
  {"companion that is a link through a link that the checking account may not read", [](const Tree& t) {
     t.dir("app");
     t.script("real", kShell, "companion");
     t.link("app/WatchBrisolmere", "/proc/1/root@/real");  // readable by PID 1's own account alone
   }, "@/app", "/proc/1/root cannot be read as a symbolic link: Permission denied", "", kNobody},
  {"working directory that is gone", [](const Tree& t) {
     t.dir("app");
     t.script("WatchBrisolmere", kShell, "lookalike");  // what a check that takes "" for / would pass
   }, "/app", "/app does not exist", "", 0, true, 0, 0, true,
   "check-companion cannot tell its working directory: it is gone"},
};
// clang-format on

// What a process of the table's wrote to its stderr, and how it ended.
// An error's words are the C library's: a musl build's, put as glibc's,
// which the rows give.
std::string glibc_wording(std::string said) {
  for (const auto& [musl, glibc] :
       {std::pair<std::string_view, std::string_view>{"No file descriptors available", "Too many open files"}}) {
    for (auto at = said.find(musl); at != std::string::npos; at = said.find(musl, at + glibc.size())) {
      said.replace(at, musl.size(), glibc);
    }
  }
  return said;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit by itself
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv in `cwd` under the root directory `world` as `uid`, with `env`
// alone, its stderr to a file, in a process group of its own that is killed
// once it has ended, or past the time limit; in the cgroup whose
// cgroup.procs is `cgroup_procs`, if one is given, and with at most `files`
// descriptors, if that is not 0.
Outcome run(const std::vector<std::string>& argv, const std::string& world, const std::string& cwd,
            const std::vector<std::string>& env, uid_t uid, const std::string& cgroup_procs = "", bool gone = false,
            int files = 0) {
  const std::string err_path = std::string(kBase) + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cgroup_procs.empty()) {
      const int procs = open(cgroup_procs.c_str(), O_WRONLY);
      const std::string self = std::to_string(getpid());
      if (procs < 0 || ::write(procs, self.data(), self.size()) != static_cast<ssize_t>(self.size())) _exit(125);
      close(procs);
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    if (setpgid(0, 0) != 0 || err < 0 || dup2(err, STDERR_FILENO) < 0 || close(err) != 0 ||
        chroot(world.c_str()) != 0 || chdir(cwd.c_str()) != 0 || (gone && rmdir(cwd.c_str()) != 0) ||
        (uid != 0 && setgroups(0, nullptr) != 0) || setgid(uid) != 0 || setuid(uid) != 0) {
      _exit(126);
    }
    // Nothing of the test's open but the three, so that a row's limit counts from there.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    const rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
    if (files != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  // Polled without reaping it, so that its group's id cannot pass to
  // another process before the group is killed with whatever it left.
  const auto until = std::chrono::steady_clock::now() + deadline();
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err_path)};
}

// A cgroup of the pids controller whose processes may number `max` at
// once: cgroup v2's, or v1's. Removed when it goes.
class PidsLimit {
 public:
  explicit PidsLimit(int max) {
    if (max == 0) return;
    const std::string name = "wbd-check-table-" + std::to_string(getpid());
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::ifstream controllers(std::string(base) + "/cgroup.controllers");
      std::string list;
      std::getline(controllers, list);
      const bool v2_with_pids = (" " + list + " ").find(" pids ") != std::string::npos;
      if (std::string(base) != "/sys/fs/cgroup/pids" && !v2_with_pids) continue;
      const std::string dir = std::string(base) + "/" + name;
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) continue;
      std::ofstream(dir + "/pids.max") << max;
      std::ifstream check(dir + "/pids.max");
      int set = 0;
      if (check >> set && set == max) {
        dir_ = dir;
        return;
      }
      rmdir(dir.c_str());
    }
  }
  ~PidsLimit() {
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;
  // Empty when no pids cgroup could be made.
  std::string procs() const { return dir_.empty() ? "" : dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
};

// Makes `root` a root directory that the check and a script can run in:
// this system's /usr and the links that lead into it, and /dev/null.
void furnish_root(const std::string& root) {
  fs::create_directory(root + "/usr");
  ASSERT_EQ(mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
  fs::create_directory(root + "/dev");
  std::ofstream(root + "/dev/null").close();
  ASSERT_EQ(mount("/dev/null", (root + "/dev/null").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  for (const char* dir : {"bin", "lib", "lib64", "sbin"}) {
    if (fs::is_symlink(std::string("/") + dir))
      fs::create_symlink(fs::read_symlink(std::string("/") + dir), root + "/" + dir);
  }
}

// The suite's emulator for a guard built for another architecture, as
// words, or none.
std::vector<std::string> emulator() {
  const char* given = std::getenv("WBD_TEST_EMULATOR");
  std::istringstream words(given != nullptr ? given : WBD_EMULATOR);
  std::vector<std::string> command;
  for (std::string word; words >> word;) command.push_back(word);
  // Copied into the kit, so found on PATH first.
  if (!command.empty() && command[0].find('/') == std::string::npos) {
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
      if (access((dir + "/" + command[0]).c_str(), X_OK) == 0) {
        command[0] = dir + "/" + command[0];
        break;
      }
    }
  }
  return command;
}

// The check, the emulator that runs it if any (static, so that it runs in a
// root of the row's own), and the directory the scripts write their tags
// to, in `kit`: once for each root directory.
void furnish_kit(const std::string& kit) {
  if (fs::exists(kit + "/check-companion")) return;
  if (const auto command = emulator(); !command.empty()) {
    fs::copy_file(command[0], kit + "/emulator");
    ASSERT_EQ(chmod((kit + "/emulator").c_str(), 0755), 0);
  }
  const char* source = std::getenv("WBD_TEST_CHECK");  // a changed build, to show the table catches it
  fs::copy_file(source != nullptr ? source : WBD_CHECK, kit + "/check-companion");
  ASSERT_EQ(chmod((kit + "/check-companion").c_str(), 0755), 0);
  fs::create_directory(kit + "/ran");
  ASSERT_EQ(chmod((kit + "/ran").c_str(), 0777), 0);
}

// The table's tmpfs, once for the whole test program: its root directory
// root-owned 0755, as a device's /opt would be.
bool private_base(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("table", kBase, "tmpfs", 0, "mode=0755,uid=0,gid=0") != 0) {
    why = std::string("no private tmpfs on ") + kBase + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string test_name(std::string name) {
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

class CheckCompanion : public testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root, to own files as root and as uid 1000 and to mount a private tmpfs";
    } else {
      private_base(skip_);
    }
  }
  static std::string skip_;
};
std::string CheckCompanion::skip_;

TEST_P(CheckCompanion, Layout) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const Row& row = GetParam();

  static int serial = 0;
  const std::string root = std::string(kBase) + "/" + std::to_string(++serial);
  // The root directory of the check and the companion, and where in it they
  // see the row's layout and the kit (a copy of the check that any account
  // can run, wherever the checkout lies).
  const std::string world = row.own_root ? root : "/";
  const std::string seen = row.own_root ? "" : root;
  const std::string kit = row.own_root ? "" : kBase;
  const Tree tree(root, seen);
  tree.dir("");
  row.build(tree);
  if (row.own_root) furnish_root(root);
  furnish_kit(world + kit);
  const std::string check = kit + "/check-companion";
  if ((row.files != 0 || row.pids != 0) && !emulator().empty())
    GTEST_SKIP() << "the emulator's own descriptors and threads would count against the row's limits";
  const PidsLimit pids(row.pids);
  if (row.pids != 0 && pids.procs().empty()) GTEST_SKIP() << "no pids cgroup to make, to cap the check's processes";
  const std::string dir = at(seen, row.dir);
  const std::string marker = kit + "/ran/" + std::to_string(serial);
  // Physical, as the kernel's chdir leaves it; a row with a root of its own
  // has no link on the way.
  const std::string physical = row.own_root ? dir : fs::canonical(dir).string();

  // What the kernel runs there, as the launcher starts it.
  // A directory that each process sees go once it is in it is made anew
  // for the next.
  const auto again = [&] {
    if (row.gone) tree.dir(physical.substr(seen.size() + 1));
  };
  const Outcome started =
      run({std::string("./") + kCompanion, "-table"}, world, physical, {"WBD_RAN=" + marker}, row.as, "", row.gone);
  EXPECT_EQ(slurp(world + marker), row.runs)
      << "the kernel ran another file than the row says (status " << started.status << ": " << started.err << ")";

  const auto expected_for = [&](const std::string& refusal) {
    return refusal.empty() ? "" : kRefusal + at(seen, refusal) + "\n";
  };
  const int status = row.refusal.empty() ? 0 : 1;
  const std::string relative_refusal = row.relative_refusal.empty() ? row.refusal : row.relative_refusal;
  for (const auto& [how, argument, cwd, expected] :
       {std::tuple{"given the absolute path", dir, dir, expected_for(row.refusal)},
        std::tuple{"given \".\" in the directory", std::string("."), physical, expected_for(relative_refusal)}}) {
    again();
    std::vector<std::string> argv = emulator();
    if (!argv.empty()) argv[0] = kit + "/emulator";
    argv.push_back(check);
    argv.push_back(argument);
    const Outcome outcome = run(argv, world, cwd, {}, row.as, pids.procs(), row.gone, row.files);
    EXPECT_EQ(outcome.status, status) << how << ": " << outcome.err;
    EXPECT_EQ(glibc_wording(outcome.err), expected) << how;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckCompanion, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return test_name(info.param.name); });

}  // namespace
