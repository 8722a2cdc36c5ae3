/*
 * Reads, maps, writes and replaces files through POSIX calls, turning failures into errors that
 * carry the errno and the path. Whole-file reads and writes go through a descriptor owned by File.
 * A replacement runs from Create, which makes, locks and registers a temporary in the target's
 * folder, through Write to Commit, which sets owner and mode, flushes, and moves it onto the
 * target inside a section that holds signals back. File stamps taken earlier tell mapped reads and
 * planned commits whether their input has changed. The path helpers at the end work on text alone
 * and do not look at the disk.
 */
#include "base/file.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <random>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/mapguard.h"

namespace tolvane::base {

namespace {
// CreateTemp and removeStaleTemps share this length: the cleaner recognises a temporary by its
// prefix plus exactly this many characters, so both must use the same number.
constexpr int kTempRandom = 10;  // random characters of a CreateTemp name
}  // namespace

std::string PathError::Message() const { return Op + " " + Path + ": " + std::strerror(Errno); }

// Makes Is(ErrNotExist) and the like work on system errors. EACCES and EPERM both become
// ErrPermission; another errno, such as EISDIR, wraps nothing and shows in the message alone.
std::vector<Error> PathError::Unwrap() const {
  switch (Errno) {
    case ENOENT: return {ErrNotExist};
    case EEXIST: return {ErrExist};
    case EACCES:
    case EPERM: return {ErrPermission};
    default: return {};
  }
}

Error PathErr(std::string_view op, std::string_view path, int errnum) {
  PathError e;
  e.Op = std::string(op);
  e.Path = std::string(path);
  e.Errno = errnum;
  return Error::From(std::move(e));
}

FileStamp FileStamp::Of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

Status CheckUnchanged(const std::string& path, const FileStamp& stamp) {
  struct stat st {};
  // A file that is gone or can't be looked at counts as changed, so the caller has one error to
  // test for and the errno is dropped.
  if (::stat(path.c_str(), &st) != 0) return Errorf("%s: %w", path, ErrFileChanged);
  if (FileStamp::Of(st) != stamp) return Errorf("%s: %w", path, ErrFileChanged);
  return {};
}

Result<MappedFile> MappedFile::Open(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  struct stat st {};
  // Size and stamp come from the descriptor, not the path, so they describe the very file that is
  // mapped even if the path is renamed over meanwhile.
  if (::fstat(f->fd(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathErr("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  MappedFile m;
  m.size_ = size_t(st.st_size);
  m.stamp_ = FileStamp::Of(st);
  m.path_ = path;
  // mmap refuses a length of zero, so an empty file keeps a null address and bytes() gives an
  // empty span.
  if (m.size_ > 0) {
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, f->fd(), 0);
    if (p == MAP_FAILED) return Fail(PathErr("read", path, errno));
    m.addr_ = p;
    m.guard_ = mapguard::Watch(p, m.size_);
  }
  // Kept open so that Intact can stat this same file later, whatever its path names by then.
  m.file_ = std::move(*f);
  return m;
}

// The source is left with a null address and guard -1, so its destructor does not unmap the pages
// that now belong here.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      guard_(std::exchange(o.guard_, -1)),
      file_(std::move(o.file_)),
      stamp_(o.stamp_),
      path_(std::move(o.path_)) {}

// The mapping held before goes to the other object and is released when that one is destroyed.
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  std::swap(addr_, o.addr_);
  std::swap(size_, o.size_);
  std::swap(guard_, o.guard_);
  std::swap(file_, o.file_);
  std::swap(stamp_, o.stamp_);
  std::swap(path_, o.path_);
  return *this;
}

// The watch ends before the pages go: once unmapped, the address range may be handed to an
// unrelated mapping, which the old guard must not cover.
MappedFile::~MappedFile() {
  mapguard::Unwatch(guard_);
  if (addr_) ::munmap(addr_, size_);
}

// The guard tells of reads that ran past the end; the stamp tells of changes that cause no fault,
// such as a file that grew. A failing fstat counts as a change too.
Status MappedFile::Intact() const {
  struct stat st {};
  if (mapguard::Faulted(guard_) || ::fstat(file_.fd(), &st) != 0 || FileStamp::Of(st) != stamp_) {
    return Errorf("%s: %w", path_, ErrFileChanged);
  }
  return {};
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return File(fd);
}

// Closes what is held before taking the new descriptor, so `fd` must not be the one already held.
// The default of -1 just closes.
void File::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Bytes> File::ReadAll(const std::string& path, size_t maxBytes) const {
  Bytes out;
  struct stat st;
  // The size is a hint for the reservation, capped at the limit. The loop below reads until read
  // returns 0, so pipes and files that grow work as well.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
  }
  uint8_t buf[65536];
  // Only what a read wrote is wiped: wiping the whole buffer would touch all
  // its pages for a file of a few hundred bytes.
  size_t used = 0;
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Cleanse(buf, used);
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    used = std::max(used, static_cast<size_t>(n));
    // Written as a subtraction because out.size() + n could wrap when maxBytes is SIZE_MAX; out
    // never exceeds maxBytes, so the difference can't. With 100 bytes in the file, a limit of 99
    // fails (100 > 99 - 0), while a limit of 100 passes and the next read finds the end.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      Cleanse(out.data(), out.size());
      Cleanse(buf, used);
      return Errorf("read %s: %w (more than %d bytes)", path, ErrTooLarge, maxBytes);
    }
    out.insert(out.end(), buf, buf + n);
  }
  Cleanse(buf, used);
  return out;
}

Status File::WriteAll(ByteSpan data, const std::string& path) const {
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked; the next turn goes on from `off`.
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<Bytes> ReadFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->ReadAll(path);
}

Result<Bytes> ReadFileLimited(const std::string& path, size_t maxBytes) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  return f->ReadAll(path, maxBytes);
}

Result<std::string> ReadFileString(const std::string& path) {
  auto b = ReadFile(path);
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

Result<Bytes> ReadStream(std::FILE* in) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    out.insert(out.end(), buf, buf + n);
    // A short count from fread means end or error, and ferror tells which. Input of exactly 65536
    // bytes takes a second turn that reads 0.
    if (n < sizeof buf) {
      if (std::ferror(in)) return Errorf("read: %s", std::strerror(errno));
      return out;
    }
  }
}

Status WriteFile(const std::string& path, ByteSpan data, mode_t mode) {
  // The old content is gone as soon as this opens, so a failed write leaves a partial file;
  // WriteFileAtomic avoids that. An existing file keeps its mode.
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return Fail(f.error());
  return f->WriteAll(data, path);
}

Result<std::pair<std::string, File>> CreateTemp(const std::string& dir, std::string_view pattern) {
  static const char alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string prefix(pattern), suffix;
  // The last star counts: "a*b*c" gives prefix "a*b" and suffix "c". Without a star the random
  // characters go at the end.
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < kTempRandom; ++i) name += alnum[rd() % 36];
    name += suffix;
    std::string path = JoinPath(dir.empty() ? "." : dir, name);
    // O_EXCL makes the open fail on a name that exists, even as a symbolic link, so the file is
    // certain to be new. EEXIST leads to another name; other errors end the search.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(path, File(fd));
    if (errno != EEXIST) return Fail(PathErr("open", path, errno));
  }
  return Errorf("createtemp %s: too many attempts", dir);
}

namespace {

// Removes the temporaries of `base` in `dir` that nobody holds locked: a run
// that writes one keeps it locked until it is renamed or removed.
void removeStaleTemps(const std::string& dir, const std::string& base) {
  const std::string prefix = "." + base + ".tmp";
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  // Cleaning is a best effort: a folder or entry that can't be opened is passed over and does not
  // stop the replacement.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // For target "pkg.rpm" the prefix is ".pkg.rpm.tmp": ".pkg.rpm.tmpabcdefghij" matches with its
    // ten characters, ".pkg.rpm.tmpshort" does not.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandom) continue;
    const std::string path = JoinPath(dir.empty() ? "." : dir, std::string(name));
    // O_NOFOLLOW refuses a symbolic link of that name, and O_NONBLOCK keeps a named pipe from
    // blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    File f(fd);
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // in use
    // Between the open and the lock the writer may have renamed its file and another may have
    // taken the name. unlink goes by name, so the name must still lead to the locked file. The
    // lock lasts until `f` closes, after the unlink.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(d);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& target, AtomicOptions opts) {
  if (Interrupted()) return Errorf("create %s: %w", target, ErrInterrupted);
  std::string resolved = target;
  if (opts.Replace) {
    // The links are resolved first so that the temporary is made in the real file's folder: rename
    // can't cross file systems.
    auto r = FollowLinks(target);
    if (!r) return Fail(r.error());
    resolved = std::move(*r);
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      return Errorf("replace %s: %w (%d): the new file would part from its other names; sign a copy and move it into place",
                    target, ErrMultiplyLinked, static_cast<uint64_t>(st.st_nlink));
    }
    // The folder may let us put a new file in its place, but a file we may not
    // write is not ours to replace (and would change owner).
    if (::access(resolved.c_str(), F_OK) == 0 && ::access(resolved.c_str(), W_OK) != 0) {
      return Fail(PathErr("write", target, errno));
    }
  }
  std::string dir = DirName(resolved);
  // A signal between making the temporary and registering it would leave it
  // behind: the signal waits for the section.
  interrupt::CommitSection section;
  if (section.Refused()) return Errorf("create %s: %w", target, ErrInterrupted);
  // Cleaning and CreateTemp both use the name the caller gave, even when a link leads elsewhere:
  // for "link" pointing to "real/f" the temporary is "real/.link.tmp" plus ten characters. If the
  // two names differed, stale files would not be found.
  if (opts.Replace) removeStaleTemps(dir, BaseName(target));
  auto tmp = CreateTemp(dir, "." + BaseName(target) + ".tmp*");
  if (!tmp) return Fail(tmp.error());
  // Locked before anything is written; a cleaner that took it between its
  // creation and the lock has removed it from the folder, and another is made.
  File lock;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A duplicate shares its flock with the original descriptor, so the lock outlives the close of
    // file_ in Commit.
    int dup = ::fcntl(tmp->second.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) break;
    lock.reset(dup);
    // Waits for a cleaner that got the lock first; by the time it lets go, it may have unlinked
    // the name, which the comparison below finds out.
    while (::flock(lock.fd(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine {}, now {};
    if (::fstat(lock.fd(), &mine) == 0 && ::lstat(tmp->first.c_str(), &now) == 0 && mine.st_ino == now.st_ino &&
        mine.st_dev == now.st_dev) {
      break;
    }
    lock.reset();
    auto again = CreateTemp(dir, "." + BaseName(target) + ".tmp*");
    if (!again) return Fail(again.error());
    tmp = std::move(again);
  }
  AtomicFile a;
  a.lock_ = std::move(lock);
  a.target_ = target;
  a.tmpPath_ = std::make_unique<std::string>(std::move(tmp->first));
  // Registered after the loop has settled on a name, because the address of this very string is
  // handed over.
  a.slot_ = section.Register(a.tmpPath_.get());
  a.file_ = std::move(tmp->second);
  if (const auto& plan = opts.Replace) {
    a.planned_ = true;
    // Commit must rename over the file itself; with the caller's path it would replace the link.
    a.target_ = resolved;
    if (plan->Mode) opts.Mode = *plan->Mode;
    if (plan->Owner) opts.Owner = plan->Owner;
    a.input_ = plan->Input;
  }
  a.opts_ = opts;
  return a;
}

// The moved-from object has a null tmpPath_ and slot -1, so its destructor does not remove the
// temporary that now belongs here.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)),
      tmpPath_(std::move(o.tmpPath_)),
      slot_(std::exchange(o.slot_, -1)),
      planned_(o.planned_),
      input_(std::move(o.input_)),
      opts_(o.opts_),
      file_(std::move(o.file_)),
      lock_(std::move(o.lock_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // The temporary held so far is removed before the other is taken over. The self-check above
    // matters: without it, assigning an object to itself would delete its own file.
    Abandon();
    target_ = std::move(o.target_);
    tmpPath_ = std::move(o.tmpPath_);
    slot_ = std::exchange(o.slot_, -1);
    planned_ = o.planned_;
    input_ = std::move(o.input_);
    opts_ = o.opts_;
    file_ = std::move(o.file_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::forget() {
  // The slot is given up before the string it refers to is cleared. The empty string then marks
  // that there is nothing left to unlink, so a second Abandon does no harm.
  interrupt::UnregisterTemp(std::exchange(slot_, -1));
  if (tmpPath_) tmpPath_->clear();
  lock_.reset();
}

void AtomicFile::Abandon() {
  file_.reset();
  // Unlinked while lock_ is still held; forget releases it afterwards.
  if (tmpPath_ && !tmpPath_->empty()) ::unlink(tmpPath_->c_str());
  forget();
}

Status AtomicFile::Write(ByteSpan data) {
  if (!file_.valid()) return Errorf("write %s: file already committed", target_);
  return file_.WriteAll(data, *tmpPath_);
}

Status AtomicFile::Commit() {
  if (!file_.valid()) return Errorf("commit %s: file already committed", target_);
  auto fail = [&](const char* op, int e) -> Status {
    // The error is built before Abandon, which clears the temporary's path that the message may
    // need.
    Error err = PathErr(op, op == std::string_view("rename") || op == std::string_view("create") ? target_ : *tmpPath_, e);
    Abandon();
    return Fail(err);
  };
  // Owner first: chown clears set-user-ID bits that the mode then puts back.
  if (opts_.Owner) (void)::fchown(file_.fd(), opts_.Owner->first, opts_.Owner->second);
  // fchmod sets the mode exactly, without the umask, and ends the 0600 that kept the content
  // private while it was written.
  if (::fchmod(file_.fd(), opts_.Mode) != 0) return fail("chmod", errno);
  // The content must reach the disk before the name does, or a crash after the rename could leave
  // the target empty or partial.
  if (::fsync(file_.fd()) != 0) return fail("sync", errno);
  // release() comes first so that the destructor can't close the number again; from here on the
  // file is no longer valid and a second Commit is refused.
  if (::close(file_.release()) != 0) return fail("close", errno);
  {
    interrupt::CommitSection section;
    if (section.Refused()) {
      // The signal thread removes the temporary file; it may be gone already.
      Error err = Errorf("commit %s: %w", target_, ErrInterrupted);
      section.Forget(std::exchange(slot_, -1));
      ::unlink(tmpPath_->c_str());
      tmpPath_->clear();
      return Fail(err);
    }
    // Unlinks whatever sits at the temporary's name, so after an exchange the old file must be put
    // back before this is called.
    auto drop = [&](const Error& err) -> Status {
      section.Forget(std::exchange(slot_, -1));
      ::unlink(tmpPath_->c_str());
      tmpPath_->clear();
      return Fail(err);
    };
    // The input, held open: it is looked at after the new file has landed, so
    // a write to it at any time before that is seen, and undone.
    File held;
    bool inPlace = false, targetExisted = true, targetRegular = false;
    if (input_) {
      held.reset(::open(input_->first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!held.valid()) return drop(Errorf("%s: %w", input_->first, ErrFileChanged));
      // While it sits at the temporary's name, a cleaner of stale ones leaves it be.
      (void)::flock(held.fd(), LOCK_SH | LOCK_NB);
      struct stat t {};
      targetExisted = ::lstat(target_.c_str(), &t) == 0;
      // lstat makes a symbolic link count as no regular file. The flag is set only when there is
      // an input to check; without one, Commit uses the plain rename.
      targetRegular = targetExisted && S_ISREG(t.st_mode);
      inPlace = targetExisted && t.st_dev == input_->second.Dev && t.st_ino == input_->second.Ino;
    }
    // Looks at the input twice: the held descriptor shows writes to the file itself, and the path
    // shows another file put in its place. In place, the path check is left out, since after
    // landing that path names the new file and would look changed every time.
    auto changed = [&]() -> std::optional<Error> {
      if (!input_) return std::nullopt;
      struct stat st {};
      if (::fstat(held.fd(), &st) != 0 || FileStamp::Of(st) != input_->second) {
        return Errorf("%s: %w", input_->first, ErrFileChanged);
      }
      if (!inPlace) {
        if (auto c = CheckUnchanged(input_->first, input_->second); !c) return c.error();
      }
      return std::nullopt;
    };
    if (opts_.NoReplace) {
      // link fails with EEXIST when the name is taken, in one step, so there is no gap between a
      // check and the creation. PathErr turns that into ErrExist.
      int rc = ::link(tmpPath_->c_str(), target_.c_str());
      int e = errno;
      if (rc != 0 && (e == EPERM || e == EOPNOTSUPP || e == ENOSYS)) {
        // No hard links on this file system: renameat2 keeps the no-replace rule.
        rc = ::renameat2(AT_FDCWD, tmpPath_->c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        e = errno;
      }
      if (rc != 0) return drop(PathErr("create", target_, e));
      if (auto c = changed()) {
        ::unlink(target_.c_str());
        return drop(*c);
      }
      ::unlink(tmpPath_->c_str());
    } else if (targetRegular &&
               ::renameat2(AT_FDCWD, tmpPath_->c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      // The replaced file is at the temporary's name now: when the input
      // changed, it goes back, with every byte the other writer gave it.
      if (auto c = changed()) {
        if (::renameat2(AT_FDCWD, tmpPath_->c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) return drop(*c);
        section.Forget(std::exchange(slot_, -1));
        // The path is moved out of tmpPath_ so that the destructor doesn't unlink it: the file
        // there is now the replaced one, not the temporary.
        const std::string aside = std::exchange(*tmpPath_, std::string());
        return Errorf("%w; the file it replaced could not be put back and is at %s", *c, aside);
      }
      ::unlink(tmpPath_->c_str());
    } else {
      // No target yet, one that is no plain file, or a file system without
      // exchange: a plain rename, the input looked at first.
      if (auto c = changed()) return drop(*c);
      if (::rename(tmpPath_->c_str(), target_.c_str()) != 0) return drop(PathErr("rename", target_, errno));
      // After a plain rename the former target can't be brought back, so the undo applies just
      // where there was none and removing the new name is enough.
      if (auto c = changed(); c && !targetExisted) {
        ::unlink(target_.c_str());
        return drop(*c);
      }
    }
    section.Forget(std::exchange(slot_, -1));
    if (planned_) section.Landed();
  }
  // With the path empty, the destructor has nothing to remove. The lock is let go once the file
  // has landed.
  tmpPath_->clear();
  lock_.reset();
  if (opts_.SyncDir) {
    std::string dir = DirName(target_);
    // Failures here are ignored, since the new file is already in place.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, ByteSpan data, const AtomicOptions& opts) {
  auto f = AtomicFile::Create(path, opts);
  if (!f) return Fail(f.error());
  // On a failed write the AtomicFile is destroyed on return, which removes the temporary.
  if (auto st = f->Write(data); !st) return st;
  return f->Commit();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErr("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // The recursion climbs until a folder exists or the parent is "." or "/": for "a/b/c" it tries
  // "a/b", then "a", and makes them on the way back.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathErr("mkdir", path, errno));
  return {};
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // unlink on a folder gives EISDIR on Linux and EPERM by POSIX, so both lead to rmdir, which
  // refuses a folder that isn't empty.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  }
  return Fail(PathErr("remove", path, errno));
}

Status RemoveAll(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link to a folder is removed itself and the folder it names is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathErr("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return Fail(PathErr("open", path, errno));
    // The names are gathered and the folder closed before going deeper, so entries aren't deleted
    // during the listing and open descriptors don't pile up with depth.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (auto s = RemoveAll(JoinPath(path, n)); !s) return s;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathErr("rename", from + " " + to, errno));
  return {};
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Fail(PathErr("lstat", p, errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathErr("readlink", p, errno));
    // readlink writes no terminator; its return value is the length.
    buf.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "/d/link" holding "real/f" gives
    // "/d/real/f". The test for a leading slash is needed because JoinPath would put an absolute
    // target below that folder.
    p = buf.starts_with('/') ? buf : JoinPath(DirName(p), buf);
  }
  return Fail(PathErr("open", path, ELOOP));
}

bool PathExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing, as does a path that can't be
  // reached.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Slashes are trimmed at the seam only: "a/" and "/b" give "a/b", while "/" and "b" give "/b"
// because a lone root keeps its slash. An empty part returns the other unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

// Trailing slashes go first: "/x/y.json/" becomes "/x/y.json" and gives "y.json". The root gives
// "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  // "/x" has its last slash at 0, and cutting there would leave an empty string instead of the
  // root.
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

std::string Ext(std::string_view path) {
  // Taken from the last component, so a dot in a folder name doesn't count: "/a.b/c" gives "". For
  // "y.tar.gz" the last dot decides, giving ".gz".
  std::string base = BaseName(path);
  size_t at = base.rfind('.');
  if (at == std::string::npos) return "";
  return base.substr(at);
}

}  // namespace tolvane::base
