/*
 * Opens a file or folder once and then works through the descriptor, so that looking, listing and
 * changing rights or owner reach the inode that was opened, even if its name is replaced
 * meanwhile. Held descriptors are path-only: they need no read permission on the entry but can't
 * be read from, so some operations go through /proc/self/fd. A HeldEntry owns its descriptor and
 * passes it on only by move. Its operations that can fail return 0 or an errno value. A separate
 * lookup turns a user id into group and home folder.
 */
#include "platform/DescriptorWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "platform/ImmutableAttribute.h"

namespace Kobrinth::Platform {
namespace {

// The descriptor's own inode as a name: /proc's entry is the inode itself,
// not a name that could be replaced.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The error of the call that just failed.
int LastError() { return errno ? errno : EIO; }

// A reading descriptor of the held inode, which the attribute requests
// need (a path-only descriptor cannot carry them).
int OpenForRequests(int fd) { return ::open(ProcPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }

// Closes the descriptor on every way out. It accepts -1, so the result of a failed open can be put
// in first and tested afterwards.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

HeldEntry::~HeldEntry() { Close(); }

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
HeldEntry::HeldEntry(HeldEntry&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HeldEntry& HeldEntry::operator=(HeldEntry&& other) noexcept {
  // On a move to itself, Close would throw away the very descriptor that is to be taken over.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HeldEntry::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The number may soon be reused by another open, so a second Close must not act on it.
  fd_ = -1;
}

int HeldEntry::Open(const std::string& path, bool followLast) {
  Close();
  // With O_PATH, O_NOFOLLOW doesn't refuse a link at the end of the path but opens the link
  // itself. After a failure the entry is closed, whatever it held before.
  fd_ = ::open(path.c_str(), O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
  return fd_ >= 0 ? 0 : LastError();
}

// Walks down from the root one component at a time, because O_NOFOLLOW in a single open covers
// only the last one. For "/a/b/c" where b is a link, b is opened as the link itself, and the
// folder test in the next round returns ELOOP.
int HeldEntry::OpenWithoutLinks(const std::string& path) {
  Close();
  if (path.empty() || path[0] != '/') return EINVAL;
  HeldEntry current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.IsOpen()) return LastError();
  size_t at = 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    // "/a//./b" is walked like "/a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") return EINVAL;
    struct stat st {};
    if (::fstat(current.fd_, &st) != 0) return LastError();
    if (!S_ISDIR(st.st_mode)) return ELOOP;  // a link or a file on the way
    HeldEntry next(::openat(current.fd_, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsOpen()) return LastError();
    // The parent is closed only here, after the child has been opened relative to it.
    current = std::move(next);
  }
  struct stat st {};
  if (::fstat(current.fd_, &st) != 0) return LastError();
  // The loop tests a component only when another follows, so the last one is tested here. It may
  // be a file or a folder, but not a link.
  if (S_ISLNK(st.st_mode)) return ELOOP;
  *this = std::move(current);
  return 0;
}

int HeldEntry::Look(HeldStatus& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return LastError();
  out.kind = KindOfMode(st.st_mode);
  // Keeps the permission bits with set-user-id, set-group-id and sticky, and drops the file type:
  // 0100644 becomes 0644.
  out.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  out.owner = static_cast<uint32_t>(st.st_uid);
  out.group = static_cast<uint32_t>(st.st_gid);
  return 0;
}

int HeldEntry::ForEachChild(const ChildVisit& visit) const {
  // The held descriptor can't be listed itself, so a readable one is opened for the same folder.
  int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    // A folder held path-only can be reopened through /proc.
    listing = ::open(ProcPath(fd_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return LastError();
  }
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int error = LastError();
    ::close(listing);
    return error;
  }
  // All names are collected and the listing is closed before the first visit, so a visit may
  // remove or rename children without upsetting readdir.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);  // closes `listing` too
  for (const std::string& name : names) {
    // Opened relative to the held folder and without following, so a link is visited as a link.
    HeldEntry child(::openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A child that can't be opened, for instance because it has vanished since the listing, is
    // skipped, and the result is still 0.
    if (!child.IsOpen()) continue;
    HeldStatus status;
    if (child.Look(status) != 0) continue;
    // The child is closed at the end of this turn, so the visitor must not keep the reference.
    if (visit) visit(name, child, status);
  }
  return 0;
}

int HeldEntry::SetPermissions(uint32_t permissions) const {
  if (fd_ < 0) return EBADF;
  // fchmod refuses a path-only descriptor, so the change goes through the /proc name, which leads
  // to the same inode.
  return ::chmod(ProcPath(fd_).c_str(), static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : LastError();
}

int HeldEntry::GiveTo(uint32_t owner, uint32_t group) const {
  // The empty name with AT_EMPTY_PATH makes the call act on the descriptor's own inode, which also
  // works for a link.
  return ::fchownat(fd_, "", static_cast<uid_t>(owner), static_cast<gid_t>(group), AT_EMPTY_PATH) == 0 ? 0
                                                                                                       : LastError();
}

int HeldEntry::GetImmutable(bool& immutable) const {
  if (fd_ < 0) return EBADF;
  // Unlike SetPermissions, this needs the right to read the entry, and fails with the error of the
  // open otherwise.
  ScopedFd real(OpenForRequests(fd_));
  if (real.get() < 0) return LastError();
  return GetImmutableAttribute(real.get(), immutable);
}

int HeldEntry::ClearImmutable() const {
  if (fd_ < 0) return EBADF;
  ScopedFd real(OpenForRequests(fd_));
  if (real.get() < 0) return LastError();
  return ClearImmutableAttribute(real.get());
}

bool LookUpUserId(uint32_t uid, UserRecord& out) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size; 16384 is then only a first try.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer until the record fits. From 16384 six doublings reach 1 MiB, where a
    // further ERANGE ends in false.
    if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown id is no error to getpwuid_r: it returns 0 and leaves found null. The output is
    // untouched in each of these cases.
    if (error != 0 || !found || !found->pw_dir) return false;
    out.uid = static_cast<uint32_t>(found->pw_uid);
    out.gid = static_cast<uint32_t>(found->pw_gid);
    // pw_dir points into the local buffer, so the text has to be copied before the return.
    out.home = found->pw_dir;
    return true;
  }
}

}  // namespace Kobrinth::Platform
