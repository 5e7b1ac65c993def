// Memory limits: the cgroup files parsed line by line; reading them is the only I/O.
#include "app/memory_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"

namespace ledger {
namespace {

// Removes trailing newlines and spaces, then leading spaces; tabs are kept.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Splits `text` at every `separator`; empty fields are kept.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Always gives at least one field: "" gives one empty field, and "a,,b" gives "a", "" and "b".
  std::vector<std::string_view> fields;
  for (;;) {
    const auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

bool listHas(std::string_view list, std::string_view item) {
  for (const auto field : split(list, ',')) {
    if (field == item) return true;
  }
  return false;
}

// The directory of `group` under a mount that shows group `root`; nullopt when the group is not
// below that root (a mount of some other part of the tree).
std::optional<std::string> groupDirectory(const std::string& mount, const std::string& root,
                                          const std::string& group) {
  // A root of "/" means the mount shows the whole tree: group "/" is the mount itself, and "/a/b"
  // is mount+"/a/b".
  if (root == "/") return group == "/" ? mount : mount + group;
  if (group == root) return mount;
  // group is longer than root here, so the index is in range. The '/' test keeps root "/a" from
  // matching group "/ab". Root "/a" with group "/a/b" gives mount+"/b".
  if (group.starts_with(root) && group[root.size()] == '/')
    return mount + group.substr(root.size());
  return std::nullopt;
}

void addWithParents(std::vector<std::string>& files, const std::string& mount, std::string dir,
                    const char* name) {
  // Walks up to the mount itself. Mount "/sys/fs/cgroup" with dir ".../a/b" lists the file in
  // ".../a/b", ".../a" and the mount. A parent's limit bounds its children as well.
  for (;;) {
    files.push_back(dir + "/" + name);
    if (dir.size() <= mount.size()) return;
    dir.resize(dir.rfind('/'));
  }
}

// The whole file (procfs and cgroup files are read in pieces of any size), or nullopt.
std::optional<std::string> readWhole(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string contents;
  char buffer[4096];
  ssize_t n;
  // Reads to end of file; a failed read gives nullopt rather than part of the file.
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) return std::nullopt;
  return contents;
}

}  // namespace

std::optional<std::uint64_t> parseCgroupLimit(std::string_view contents) {
  const std::string_view text = trimmed(contents);
  // No uint64 needs more than 20 digits. "max" fails the digit test, so it reads as no limit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Same bound test as parseWholeNumber, against UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Lines "ID:CONTROLLERS:PATH": v2's has no controllers, v1's name theirs separated by commas.
void parseProcCgroup(std::string_view contents, CgroupPlaces& places) {
  for (const auto line : split(contents, '\n')) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') continue;
    // The v2 line has ID 0 and no controllers: "0::/path".
    if (line.substr(0, first) == "0" && controllers.empty()) places.unifiedPath = path;
    // A v1 line such as "4:cpu,memory:/x" names its controllers; listHas matches whole fields
    // only.
    if (listHas(controllers, "memory")) places.memoryPath = path;
  }
}

// Lines "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS".
void parseMountInfo(std::string_view contents, CgroupPlaces& places) {
  for (const auto line : split(contents, '\n')) {
    const auto fields = split(line, ' ');
    // The optional fields vary in number, so the "-" separator is found by search. The check needs
    // fields 3 and 4 before it and three fields after it.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string root(fields[3]);
    const std::string mount(fields[4]);
    const std::string_view type = dash[1];
    // Only the first mount of each kind is kept. The root is set together with the mount, so later
    // code can dereference both.
    if (type == "cgroup2" && !places.unifiedMount) {
      places.unifiedMount = mount;
      places.unifiedRoot = root;
    }
    // A v1 mount lists its controllers in the superoptions, three fields after the dash.
    if (type == "cgroup" && listHas(dash[3], "memory") && !places.memoryMount) {
      places.memoryMount = mount;
      places.memoryRoot = root;
    }
  }
}

std::vector<std::string> cgroupLimitFiles(const CgroupPlaces& places) {
  std::vector<std::string> files;
  if (places.unifiedPath && places.unifiedMount) {
    if (auto dir = groupDirectory(*places.unifiedMount, *places.unifiedRoot, *places.unifiedPath)) {
      addWithParents(files, *places.unifiedMount, *dir, "memory.max");
    }
  }
  if (places.memoryPath && places.memoryMount) {
    if (auto dir = groupDirectory(*places.memoryMount, *places.memoryRoot, *places.memoryPath)) {
      addWithParents(files, *places.memoryMount, *dir, "memory.limit_in_bytes");
    }
  }
  return files;
}

std::uint64_t usableMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // When sysconf fails, the start is UINT64_MAX, so only cgroup limits count.
  std::uint64_t usable = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                         static_cast<std::uint64_t>(pageSize)
                                                   : UINT64_MAX;
  CgroupPlaces places;
  if (const auto cgroup = readWhole("/proc/self/cgroup")) parseProcCgroup(*cgroup, places);
  if (const auto mounts = readWhole("/proc/self/mountinfo")) parseMountInfo(*mounts, places);
  for (const auto& file : cgroupLimitFiles(places)) {
    if (const auto contents = readWhole(file.c_str())) {
      // The smallest readable limit wins; missing, unreadable or "max" files leave usable as it
      // was.
      if (const auto limit = parseCgroupLimit(*contents)) usable = std::min(usable, *limit);
    }
  }
  return usable;
}

}  // namespace ledger
