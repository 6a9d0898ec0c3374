// A root directory for one run of the init script, in mount and PID
// namespaces of its own: see world.hpp.

#include "world.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace wbd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBase = "/mnt";  // a tmpfs here, in the row's own mount namespace
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  if (chmod(path.c_str(), mode) != 0) _exit(120);
}

std::string busybox() {
  for (const char* candidate : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

// In the row's namespaces, as its PID 1: builds the root directory, runs
// the row in it, and reaps every process until the row has ended. Never
// returns.
[[noreturn]] void run_row(const World& world_of, const std::string& out) {
  const std::string world = std::string(kBase) + "/world", layer = std::string(kBase) + "/layer";
  auto must = [](bool ok, int code) {
    if (!ok) _exit(code);
  };
  must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 100);
  must(mount("table", kBase, "tmpfs", 0, "mode=0755") == 0, 101);
  for (const auto* dir : {"world", "layer", "layer/upper", "layer/work"})
    fs::create_directory(std::string(kBase) + "/" + dir);
  fs::create_directories(world + "/usr");
  const std::string lower = "lowerdir=/usr,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  must(mount("overlay", (world + "/usr").c_str(), "overlay", 0, lower.c_str()) == 0, 102);
  for (const char* dir : {"bin", "lib", "lib64", "sbin"}) {
    if (fs::is_symlink(std::string("/") + dir))
      fs::create_symlink(fs::read_symlink(std::string("/") + dir), world + "/" + dir);
  }
  for (const char* dir : {"etc/default", "etc/init.d", "run", "tmp", "dev", "proc", "srv", "wbd", "out"})
    fs::create_directories(world + "/" + dir);
  if (!world_of.userland.empty()) {
    for (const char* dir : {"bin", "sbin"}) {
      const std::string tools = world + "/wbd/" + dir, usr = world + "/usr/" + dir;
      fs::create_directories(tools);
      must(mount((std::string("/usr/") + dir).c_str(), tools.c_str(), nullptr, MS_BIND, nullptr) == 0, 118);
      must(mount("userland", usr.c_str(), "tmpfs", 0, "mode=0755") == 0, 118);
    }
    fs::copy_file(world_of.userland, world + "/usr/bin/busybox");
    must(chmod((world + "/usr/bin/busybox").c_str(), 0755) == 0, 118);
    // Each applet where the BusyBox's own installer would put it.
    FILE* list = popen((world_of.userland + " --list-full").c_str(), "r");
    must(list != nullptr, 110);
    char name[256];
    while (std::fscanf(list, "%255s", name) == 1) {
      std::string at = name;
      if (!at.starts_with("usr/")) at = "usr/" + at;
      std::error_code taken;  // a name listed twice is there already
      if (at != "usr/bin/busybox") fs::create_symlink("/usr/bin/busybox", world + "/" + at, taken);
      must(!taken || taken == std::errc::file_exists, 110);
    }
    must(pclose(list) == 0, 110);
  }
  must(chmod((world + "/tmp").c_str(), 01777) == 0, 103);
  must(mount("run", (world + "/run").c_str(), "tmpfs", 0, "mode=0755,size=1m") == 0, 104);
  must(mount("/dev", (world + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, 105);
  must(mount(out.c_str(), (world + "/out").c_str(), nullptr, MS_BIND, nullptr) == 0, 106);
  fs::copy_file("/etc/passwd", world + "/etc/passwd");
  fs::copy_file("/etc/group", world + "/etc/group");

  // Where the package puts them; the launcher, guard and script as built.
  fs::copy_file(world_of.init_script, world + "/etc/init.d/watchbrisolmered");
  must(chmod((world + "/etc/init.d/watchbrisolmered").c_str(), 0755) == 0, 107);
  put(world + "/etc/default/watchbrisolmered", "DIRECTORIES=''\n", 0644);
  fs::create_directories(world + "/usr/lib/watchbrisolmered");
  if (world_of.check.empty()) {
    fs::create_symlink("instances", world + "/usr/lib/watchbrisolmered/check-companion");
  } else {
    fs::copy_file(world_of.check, world + "/usr/lib/watchbrisolmered/check-companion");
    must(chmod((world + "/usr/lib/watchbrisolmered/check-companion").c_str(), 0755) == 0, 108);
  }
  fs::copy_file(world_of.instances, world + "/usr/lib/watchbrisolmered/instances");
  must(chmod((world + "/usr/lib/watchbrisolmered/instances").c_str(), 0755) == 0, 108);
  fs::remove(world + "/usr/bin/WatchBrisolmereD");
  fs::copy_file(world_of.launcher, world + "/usr/bin/WatchBrisolmereD");
  must(chmod((world + "/usr/bin/WatchBrisolmereD").c_str(), 0755) == 0, 109);
  fs::copy_file(world_of.table + "/lib", world + "/wbd/lib");
  fs::copy_file(world_of.table + "/companion", world + "/wbd/companion");
  for (const auto& [program, at] :
       {std::pair{world_of.floor, "/wbd/floor"}, std::pair{world_of.without, "/wbd/without"},
        std::pair{world_of.leave, "/wbd/leave"}, std::pair{world_of.subreaper, "/wbd/subreaper"}}) {
    if (!program.empty()) {
      fs::copy_file(program, world + at);
      must(chmod((world + at).c_str(), 0755) == 0, 108);
    }
  }
  if (!world_of.openwrt_script.empty()) {
    fs::copy_file(world_of.openwrt_script, world + "/wbd/openwrt");
    fs::copy_file(world_of.table + "/rc.common", world + "/wbd/rc.common");
  }
  put(world + "/wbd/row", ". /wbd/lib\n" + world_of.lines, 0644);

  if (world_of.busybox) {
    // Every applet in place of Debian's tool of that name, but one.
    const std::string bb = busybox();
    FILE* list = popen((bb + " --list").c_str(), "r");
    must(list != nullptr, 110);
    char name[128];
    while (std::fscanf(list, "%127s", name) == 1) {
      // setpriv and unshare are the row's, to run the script as another
      // account or in other namespaces.
      if (std::string(name) == "busybox" || std::string(name) == "setpriv" || std::string(name) == "unshare") continue;
      for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
        const std::string at = world + dir + name;
        if (std::string(dir) == "/usr/sbin/" && !fs::exists(std::string(dir) + name)) continue;
        fs::remove(at);
        fs::create_symlink(bb, at);
      }
    }
    pclose(list);
  }

  must(chroot(world.c_str()) == 0 && chdir("/") == 0, 111);
  must(mount("proc", "/proc", "proc", 0, nullptr) == 0, 112);
  const pid_t shell = fork();
  if (shell == 0) {
    const int stdout_fd = open("/out/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int stderr_fd = open("/out/err", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (stdout_fd < 0 || stderr_fd < 0 || dup2(stdout_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) _exit(113);
    close(stdout_fd);
    close(stderr_fd);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0) _exit(114);
    close(null);
    umask(022);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("/wbd/row"), nullptr};
    char* const envp[] = {const_cast<char*>(world_of.userland.empty() ? "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
                                                                      : "PATH=/usr/sbin:/usr/bin:/wbd/sbin:/wbd/bin"),
                          const_cast<char*>("HOME=/"), nullptr};
    execve("/bin/sh", argv, envp);
    _exit(115);
  }
  int status = 0;
  for (;;) {
    const pid_t ended = wait(&status);
    if (ended == shell) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 116);
    if (ended < 0 && errno != EINTR) _exit(117);
  }
}

// The host's cgroup v2 hierarchy, or "" where none is mounted.
std::string host_hierarchy() {
  constexpr long kCgroup2Magic = 0x63677270;
  for (const char* at : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs filesystem {};
    if (statfs(at, &filesystem) == 0 && filesystem.f_type == kCgroup2Magic) return at;
  }
  return "";
}

// Each row in a control group of its own, the root of its cgroup
// namespace: the guard's groups, under whatever hierarchy it mounts, are
// the row's alone, and go with it. Named by the test's PID and the time: a
// row killed from outside leaves its group, and a PID is taken again.
std::string row_group_name() {
  const std::string hierarchy = host_hierarchy();
  if (hierarchy.empty()) return "";
  return hierarchy + "/wbd-table-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Joins the group named, made anew; false where it cannot, so that no row
// runs on the host's own groups.
bool join_row_group(const std::string& group) {
  if (mkdir(group.c_str(), 0755) != 0) return false;
  std::ofstream(group + "/cgroup.procs") << "0\n";
  return true;
}

void remove_group_tree(const std::string& group) {
  if (group.empty()) return;
  std::vector<std::string> dirs{group};
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(group, error)) {
    if (entry.is_directory(error)) dirs.push_back(entry.path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& dir : dirs) rmdir(dir.c_str());
}

}  // namespace

std::string busybox_path() { return busybox(); }

Outcome run_in_world(const World& world) {
  char templ[] = "/tmp/wbd-init-world-XXXXXX";
  if (mkdtemp(templ) == nullptr) return {-1, "", std::string("mkdtemp: ") + std::strerror(errno), 0};
  const std::string out = templ;
  const auto started = std::chrono::steady_clock::now();
  const std::string group = row_group_name();
  const pid_t child = fork();
  if (child == 0) {
    if (!group.empty() && !join_row_group(group)) _exit(98);
    const int cgroup = group.empty() ? 0 : CLONE_NEWCGROUP;
    if (unshare(CLONE_NEWNS | CLONE_NEWPID | cgroup) != 0) _exit(98);
    const pid_t init = fork();
    if (init == 0) run_row(world, out);
    if (init < 0) _exit(99);
    // Past the deadline, the row's PID 1 is killed, and with it the whole
    // namespace.
    const auto until = std::chrono::steady_clock::now() + world.deadline;
    int status = 0;
    while (waitpid(init, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(init, SIGKILL);
        waitpid(init, &status, 0);
        _exit(97);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 96);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return {-1, "", "fork or wait failed", 0};
  Outcome outcome{WEXITSTATUS(status), slurp(out + "/out"), slurp(out + "/err"),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  fs::remove_all(out);
  remove_group_tree(group);
  return outcome;
}

}  // namespace wbd
