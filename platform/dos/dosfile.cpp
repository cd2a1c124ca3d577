// dosfile.cpp: the DOS file calls and the date, over the host's POSIX calls.
//
// Every path goes through dos_host_path first. Where the host is more permissive than
// DOS (root may write a read-only file, open() takes a directory), the DOS refusal is
// made here, so the system sees the results it would see on DOS.
#include "platform/dos/dosfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t new_file_mode = 0666;   // a writable, readable file, less the umask

// How every file the system makes is opened. DOS has no symbolic links, and a link put
// where the update list or a mail file belongs must not make us write into its target
// (another user's file, say): such a name fails as a file that cannot be made.
constexpr int create_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

struct host_path {
  char text[PATH_MAX];
};

bool translate(const char *path, host_path *out)
{
  return dos_host_path(path, out->text, sizeof out->text) == 0;
}

// An existing entry that DOS would not let us write over: a directory or a file
// without the write permission. errno is set for the caller's -1.
bool refuses_writing(const char *host)
{
  struct stat st;
  if (stat(host, &st) != 0)
    return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return true;
  }
  if (!(st.st_mode & S_IWUSR)) {
    errno = EACCES;
    return true;
  }
  return false;
}

// Bytes written to each handle since its writeback was last started. A large file's
// data goes to the disk while the rest of it is still coming in, so the sync at the end
// of the retrieval does not wait for all of it at once; files under one step (nearly
// every mail message) never start a writeback of their own.
constexpr unsigned writeback_step = 1u << 20;
constexpr int counted_handles = 1024;
unsigned unstarted[counted_handles];   // cleared as the handle is closed

void count_written(int handle, unsigned n)
{
  if (handle < 0 || handle >= counted_handles)
    return;
  unstarted[handle] += n;
  if (unstarted[handle] >= writeback_step) {
    unstarted[handle] = 0;
    sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

// How the DOS write reports a host failure.
int write_error(int handle, int err)
{
  switch (err) {
  case EBADF:
    // An open handle that was not opened for writing is DOS's access denied.
    return fcntl(handle, F_GETFL) == -1 ? DOS_E_HANDLE : DOS_E_ACCESS;
  case EACCES:
  case EPERM:
  case EROFS:
    return DOS_E_ACCESS;
  default:
    return DOS_E_WRITE_FAULT;
  }
}

}  // namespace

int dos_open_read(const char *path, int)
{
  host_path host;
  if (!translate(path, &host))
    return -1;
  int fd = open(host.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int dos_creat(const char *path, int)
{
  host_path host;
  if (!translate(path, &host) || refuses_writing(host.text))
    return -1;
  return open(host.text, create_flags | O_TRUNC, new_file_mode);
}

int dos_creatnew(const char *path)
{
  host_path host;
  if (!translate(path, &host))
    return -1;
  // dos_host_path spells a name that exists in another case as on disk, so O_EXCL
  // refuses it too.
  return open(host.text, create_flags | O_EXCL, new_file_mode);
}

int dos_read(int handle, void *buffer, unsigned count)
{
  size_t n = count > INT_MAX ? INT_MAX : count;
  for (;;) {
    ssize_t got = read(handle, buffer, n);
    if (got >= 0)
      return static_cast<int>(got);
    if (errno != EINTR)
      return -1;
  }
}

int dos_write(int handle, const void *buffer, unsigned count, unsigned *written)
{
  unsigned done = 0;
  int result = 0;
  const char *from = static_cast<const char *>(buffer);
  while (done < count) {
    ssize_t n = write(handle, from + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // A full disk is no error on DOS: the count written falls short.
    if (n == 0 || errno == ENOSPC || errno == EFBIG || errno == EDQUOT)
      break;
    result = write_error(handle, errno);
    break;
  }
  count_written(handle, done);
  if (written)
    *written = done;
  return result;
}

int dos_close(int handle)
{
  if (handle >= 0 && handle < counted_handles)
    unstarted[handle] = 0;
  return close(handle) == 0 ? 0 : -1;
}

int dos_remove(const char *path)
{
  host_path host;
  if (!translate(path, &host) || refuses_writing(host.text))
    return -1;
  return unlink(host.text) == 0 ? 0 : -1;
}

int dos_rename(const char *from, const char *to)
{
  host_path host_from, host_to;
  if (!translate(from, &host_from) || !translate(to, &host_to))
    return -1;
  if (access(host_from.text, F_OK) != 0)
    return -1;
  if (refuses_writing(host_to.text))
    return -1;
  return std::rename(host_from.text, host_to.text) == 0 ? 0 : -1;
}

int dos_creat_unnamed(const char *path)
{
  host_path host;
  if (!translate(path, &host))
    return -1;
  char *slash = std::strrchr(host.text, '/');
  if (slash)
    slash[slash == host.text ? 1 : 0] = '\0';
  else
    std::strcpy(host.text, ".");
  return open(host.text, O_TMPFILE | O_WRONLY | O_CLOEXEC, new_file_mode);
}

int dos_name_new(int handle, const char *path)
{
  host_path host;
  if (!translate(path, &host))
    return -1;
  // The open file's own link in /proc names it for linkat; without /proc, the empty
  // path does (which the host may grant to privileged processes only).
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
  if (linkat(AT_FDCWD, self, AT_FDCWD, host.text, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT)
    return -1;
  return linkat(handle, "", AT_FDCWD, host.text, AT_EMPTY_PATH) == 0 ? 0 : -1;
}

int dos_rename_new(const char *from, const char *to)
{
  host_path host_from, host_to;
  if (!translate(from, &host_from) || !translate(to, &host_to))
    return -1;
  if (renameat2(AT_FDCWD, host_from.text, AT_FDCWD, host_to.text, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // A file system without the no-replace rename: a link refuses an existing name too,
  // and the old name goes after.
  if (link(host_from.text, host_to.text) != 0)
    return -1;
  unlink(host_from.text);
  return 0;
}

int dos_sync_fs(int handle)
{
  return syncfs(handle) == 0 ? 0 : -1;
}

time_t dos_time()
{
  return std::time(nullptr);
}
