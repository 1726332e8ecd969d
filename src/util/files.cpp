/*
 * Reads whole files or prefixes through one growing buffer, and answers questions about entries,
 * folders and times with separate Windows and POSIX implementations of the same functions. Lookups
 * differ in how they report failure: modified_time throws, while entry_info and folder_names
 * return an empty kind or no list. On both systems write_private_file opens the file, narrows its
 * access, and only then writes in a loop, since one system call may take fewer bytes than asked.
 * No state is shared between calls.
 */
#include "util/files.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

std::string _read(const std::filesystem::path& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("OSError", "Cannot open file: " + text_of(path));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The reported size is only a first guess. With no size the buffer starts at 65536 bytes, or at
  // cap if that is less. A reported size of 0 gives an empty buffer, and the peek below then
  // decides whether there is content to read after all.
  std::string bytes(ec ? std::min<size_t>(cap, 1 << 16) : std::min<size_t>(cap, size), '\0');
  size_t got = 0;
  for (;;) {
    in.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
    got += static_cast<size_t>(in.gcount());
    // Stop at the end of the file or the limit; a file of unknown size (or one that grew) is
    // read on in larger steps.
    if (!in || got < bytes.size() || got >= cap || in.peek() == std::ifstream::traits_type::eof())
      break;
    // Growth from 0 gives 4096 and from 65536 gives 135168, never beyond cap. The added constant
    // is what lets an empty buffer grow.
    bytes.resize(std::min<size_t>(cap, bytes.size() * 2 + 4096));
  }
  if (in.bad()) throw Error("OSError", "Cannot read file: " + text_of(path));
  // Cuts off the zero bytes that no read has filled, as when the file turned out shorter than its
  // reported size.
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  return _read(path, std::numeric_limits<size_t>::max());
}

std::string read_file_prefix(const std::filesystem::path& path, long long limit) {
  // Negative limits are raised to 0 before the cast; -1 would otherwise become the largest size_t
  // and read the whole file.
  return _read(path, static_cast<size_t>(std::max<long long>(limit, 0)));
}

#if defined(_WIN32)
namespace {
// 1601-01-01 to 1970-01-01 in 100 ns steps.
constexpr long long FILE_TIME_EPOCH = 116444736000000000LL;

unsigned long long _ticks(FILETIME ft) {
  return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
}  // namespace

double unix_seconds(unsigned long long file_time) {
  // For example, 116444736010000000 gives 1.0. File times between 2^56 and 2^57 fit a double only
  // in steps of 16 ticks, or 1.6 microseconds, so the result can differ slightly from the integer
  // fields that _set_time fills.
  return (static_cast<double>(file_time) - static_cast<double>(FILE_TIME_EPOCH)) / 1e7;
}

double modified_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    throw Error("OSError",
                "Windows error " + std::to_string(GetLastError()) + ": '" + text_of(path) + "'");
  return unix_seconds(_ticks(data.ftLastWriteTime));
}

namespace {
void _set_time(EntryInfo& info, FILETIME ft) {
  const long long t = static_cast<long long>(_ticks(ft)) - FILE_TIME_EPOCH;
  // Whole seconds toward minus infinity, so that the nanoseconds stay in 0..999999999.
  info.mtime_s = t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
  // One tick before the epoch, t is -1: the seconds become -1 and the rest is 9999999 ticks, so
  // mtime_ns is 999999900.
  info.mtime_ns = static_cast<long>((t - info.mtime_s * 10000000) * 100);
}
}  // namespace

EntryInfo entry_info(const std::filesystem::path& path) {
  EntryInfo info;
  WIN32_FILE_ATTRIBUTE_DATA a;
  // On failure the untouched default is returned, whose kind is none.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return info;
  DWORD attrs = a.dwFileAttributes;
  unsigned long long size =
      (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
  FILETIME written = a.ftLastWriteTime;
  info.link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The first query describes the reparse point itself, so attributes, size and time are all
  // replaced by those of the target. FILE_FLAG_BACKUP_SEMANTICS is needed because CreateFileW
  // opens no directory without it.
  if (info.link) {
    // The target's facts: opened for its attributes only, never its contents.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION b;
    const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &b);
    // Closed before the result is examined, so the broken-link return leaks no handle.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) {
      info.kind = EntryInfo::Kind::broken;
      return info;
    }
    attrs = b.dwFileAttributes;
    size = (static_cast<unsigned long long>(b.nFileSizeHigh) << 32) | b.nFileSizeLow;
    written = b.ftLastWriteTime;
  }
  info.kind = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EntryInfo::Kind::folder
              : (attrs & FILE_ATTRIBUTE_DEVICE)  ? EntryInfo::Kind::other
                                                 : EntryInfo::Kind::file;
  info.size = static_cast<long long>(size);
  _set_time(info, written);
  return info;
}

std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::string> names;
  // FindFirstFileExW has already filled d with the first entry, so the body has to run before
  // FindNextFileW overwrites it.
  do {
    const std::wstring_view name = d.cFileName;
    if (name != L"." && name != L"..") names.push_back(from_wide(name));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return names;
}

bool make_owner_only_folder(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // OICI makes the entry inheritable by files and folders created inside; the string in
  // write_private_file lacks it, as a file has no children.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  // dacl points into the memory of sd, so this must come after the call that applies it.
  LocalFree(sd);
  return ok;
}

// Owner-only on Windows: a protected access list that grants the file's owner everything and no
// one else anything, set on the file whether it was just made or was there before. A file
// system without access lists (a FAT stick) refuses it; there the file is written all the same.
void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  // The code is taken as an argument, so GetLastError is read before building the message can
  // change it.
  auto fail = [&](DWORD err) {
    return Error("OSError",
                 "Cannot write " + text_of(path) + ": Windows error " + std::to_string(err));
  };
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    throw fail(GetLastError());
  // Frees the descriptor on every way out, including the throws below.
  struct SdGuard {
    PSECURITY_DESCRIPTOR p;
    ~SdGuard() { LocalFree(p); }
  } sd_guard{sd};
  // A link in the file's place is refused, as O_NOFOLLOW does elsewhere.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    throw fail(ERROR_CANT_ACCESS_FILE);
  // The descriptor applies from the moment a new file is created, and FALSE keeps child processes
  // from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // WRITE_DAC is requested for the SetKernelObjectSecurity call below; a share mode of 0 keeps
  // others from opening the file while it is being written.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fail(GetLastError());
  struct HandleGuard {
    HANDLE h;
    ~HandleGuard() {
      if (h) CloseHandle(h);
    }
  } guard{h};
  // CREATE_ALWAYS keeps the access list of a file that was there; narrowed before any byte.
  SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so long content goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three rounds.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    // A successful call that wrote nothing also counts as failure, or the loop would never end.
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0)
      throw fail(GetLastError());
    done += n;
  }
  // The guard is disarmed first so that the handle is not closed twice; closing by hand lets a
  // failure be reported, which a destructor could not do.
  guard.h = nullptr;
  if (!CloseHandle(h)) throw fail(GetLastError());
}
#else
double modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Error("OSError", std::string(std::strerror(errno)) + ": '" + path.string() + "'");
#if defined(__APPLE__)
  return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

EntryInfo entry_info(const std::filesystem::path& path) {
  EntryInfo info;
  struct stat st {};
  // lstat describes the link itself; for a link, the stat below refills st with the target's
  // facts, and those supply the kind, size and time.
  if (::lstat(path.c_str(), &st) != 0) return info;
  if (S_ISLNK(st.st_mode)) {
    info.link = true;
    if (::stat(path.c_str(), &st) != 0) {
      info.kind = EntryInfo::Kind::broken;
      return info;
    }
  }
  info.kind = S_ISDIR(st.st_mode)   ? EntryInfo::Kind::folder
              : S_ISREG(st.st_mode) ? EntryInfo::Kind::file
                                    : EntryInfo::Kind::other;
  info.size = static_cast<long long>(st.st_size);
#if defined(__APPLE__)
  info.mtime_s = st.st_mtimespec.tv_sec, info.mtime_ns = st.st_mtimespec.tv_nsec;
#else
  info.mtime_s = st.st_mtim.tv_sec, info.mtime_ns = st.st_mtim.tv_nsec;
#endif
  return info;
}

std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    const std::string_view name = ent->d_name;
    // The name is copied into a string here, because the next readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  return names;
}

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  auto fail = [&](int err) {
    return Error("OSError", "Cannot write " + text_of(path) + ": " + std::strerror(err));
  };
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode 0600
  // counts only for a newly created file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno);
  // A file left with wider permissions keeps them through O_CREAT; narrowed before any byte.
  if (::fchmod(fd, 0600) != 0 && errno != EPERM) {
    // Saved because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw fail(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted by a signal before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw fail(errno);
}
#endif

}  // namespace qlm
