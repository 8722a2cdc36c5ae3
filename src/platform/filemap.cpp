/*
 * Finds the processes that map a given file by comparing device and inode numbers, never path
 * text. ProcessesMappingFile takes the numbers from one stat, walks the process snapshot and hands
 * the lines of a process's maps file to mapsLineMaps, which splits and parses them. A line that
 * does not parse counts as no match.
 */
#include "platform/filemap.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/file.h"
#include "base/strings.h"
#include "platform/proc.h"

namespace tolvane::platform {

namespace {

template <typename T>
bool parseNumber(std::string_view s, T& out, int base) {
  if (s.empty()) return false;
  // from_chars stops quietly at the first character that is no digit, so the end pointer is
  // checked too: "1234x" is refused, as is a number too large for T.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// The next blank-separated field of `s`, removed from it.
std::string_view nextField(std::string_view& s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  size_t end = s.find(' ');
  std::string_view f = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return f;
}

}  // namespace

// A maps line: "start-end perms offset major:minor inode [path]".
bool mapsLineMaps(std::string_view line, dev_t dev, ino_t ino) {
  std::string_view rest = line;
  nextField(rest);  // range
  nextField(rest);  // permissions
  nextField(rest);  // offset
  std::string_view devText = nextField(rest);
  std::string_view inoText = nextField(rest);
  size_t colon = devText.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned int maj = 0, min = 0;
  unsigned long long inode = 0;
  if (!parseNumber(devText.substr(0, colon), maj, 16) || !parseNumber(devText.substr(colon + 1), min, 16) ||
      !parseNumber(inoText, inode, 10)) {
    return false;
  }
  // Inode 0 marks memory with no file behind it. Device numbers are hexadecimal in maps, so
  // "fd:01" compares as major 253, minor 1.
  return inode != 0 && inode == static_cast<unsigned long long>(ino) && maj == major(dev) && min == minor(dev);
}

base::Result<std::vector<FileUser>> ProcessesMappingFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  auto procs = ProcessSnapshot();
  if (!procs) return base::Fail(procs.error());
  std::vector<FileUser> out;
  for (const auto& p : *procs) {
    std::ifstream maps("/proc/" + std::to_string(p.Pid) + "/maps");
    // The process may have ended since the snapshot.
    if (!maps) continue;
    std::string line;
    while (std::getline(maps, line)) {
      if (mapsLineMaps(line, st.st_dev, st.st_ino)) {
        FileUser u;
        u.Pid = p.Pid;
        u.Name = p.ExeName;
        out.push_back(std::move(u));
        // A library usually has several mappings; stopping at the first match lists the process
        // once.
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvane::platform
