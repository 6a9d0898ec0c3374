// Text and reading: a line built in place, said to stderr and syslog;
// numbers, lines and words read out of what the kernel gives.

#include <sys/socket.h>
#include <sys/un.h>

#include "guard.hpp"

namespace wbd {

bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(descriptor, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

namespace {

// To the syslog daemon that listens on /dev/log, where one does, as
// daemon.err: the daemon adds the time. A datagram, sent as it is or not
// at all; the C library's syslog would bring its time formatting and
// printf along.
void to_syslog(std::string_view line) {
  constexpr std::string_view kPrefix = "<27>watchbrisolmered: ";  // LOG_DAEMON | LOG_ERR
  const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (log < 0) {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::string_view kDevLog = "/dev/log";
  std::memcpy(address.sun_path, kDevLog.data(), kDevLog.size());
  const auto message = Line{} << kPrefix << line;
  if (connect(log, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    static_cast<void>(send(log, message.c_str(), message.view().size(), MSG_NOSIGNAL));  // no daemon: no log
  }
  close(log);
}

}  // namespace

void say(const Line& line) {
  const auto whole = Line{} << line.view() << "\n";
  // stderr closed or full: syslog may still hear it.
  static_cast<void>(write_all(STDERR_FILENO, whole.c_str(), whole.view().size()));
  to_syslog(line.view());
}

Line refusing(std::string_view listed) { return Line{} << kRefusing << listed; }

std::string_view error_text(int error) { return std::strerror(error); }

// A number that is all of `text`, in decimal or in lower-case hexadecimal:
// at most as many digits as any 64-bit value of them takes without overflow.
bool parse_number(std::string_view text, unsigned long long& value, unsigned base) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  const std::size_t most_digits = base == kDecimal ? 19 : 15;
  if (text.empty() || text.size() > most_digits) {
    return false;
  }
  value = 0;
  for (const char digit : text) {
    const std::size_t digit_value = std::string_view{kDigits.data(), base}.find(digit);
    if (digit_value == std::string_view::npos) {
      return false;
    }
    value = value * base + digit_value;
  }
  return true;
}

// Closes each descriptor from `first` on that /proc/self/fd lists, looking
// ---------------------------------------------------------------- reading

// Reads at most size - 1 bytes of the descriptor, NUL-terminated; -1 on an error.
ssize_t read_all(int descriptor, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have + 1 < size) {
    const ssize_t got = read(descriptor, buffer + have, size - 1 - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  buffer[have] = '\0';
  return static_cast<ssize_t>(have);
}

ssize_t read_file(const char* path, char* buffer, std::size_t size) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return -1;
  }
  const ssize_t got = read_all(descriptor, buffer, size);
  close(descriptor);
  return got;
}

// The first `count` bytes of `text`, and what follows them: by pointer and
// count, since substr may throw, which this build has no runtime for.
std::string_view head(std::string_view text, std::size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
}
std::string_view after(std::string_view text, std::size_t count) {
  return count < text.size() ? std::string_view{text.data() + count, text.size() - count} : std::string_view{};
}

// Splits off the next line of `text`.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = head(text, end);
  text = end == std::string_view::npos ? std::string_view{} : after(text, end + 1);
  return line;
}

// Splits off the next word of `line`, after any spaces.
std::string_view next_word(std::string_view& line) {
  const std::size_t first = line.find_first_not_of(' ');
  line = first == std::string_view::npos ? std::string_view{} : after(line, first);
  const std::size_t end = line.find(' ');
  const std::string_view word = head(line, end);
  line = end == std::string_view::npos ? std::string_view{} : after(line, end);
  return word;
}
bool root_alone(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & kOthersWrite) == 0; }

}  // namespace wbd
