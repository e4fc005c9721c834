#include "vistrel/db/fault/fault_vfs.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace vistrel::db::fault {

struct FaultVfs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  mutable std::mutex mu;
  std::optional<std::uint64_t> write_budget;
  bool syncs_fail = false;
  bool cut = false;
  FaultVfsCounters counters;
  // Per file the VFS has seen: its content as of its last sync, what a power cut leaves.
  std::map<std::string, std::string> durable;
};

namespace {

constexpr char kName[] = "vistrel-fault";
static_assert(std::string_view(kName) == kFaultVfsName);

std::atomic<bool> g_installed{false};

struct FaultFile {
  sqlite3_file base;  // first: SQLite sees a FaultFile as a sqlite3_file
  FaultVfs::State* state = nullptr;
  sqlite3_file* real = nullptr;  // the "unix" file, in the same allocation after this one
  std::string path;
  bool tracked = false;  // main database, WAL or rollback journal
};

constexpr std::size_t kRealOffset =
    (sizeof(FaultFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

FaultVfs::State* state_of(sqlite3_vfs* vfs) { return static_cast<FaultVfs::State*>(vfs->pAppData); }
FaultFile* fault_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return fault_of(f)->real; }

// The whole file through the open handle (a second descriptor would drop its POSIX locks).
int read_all(sqlite3_file* real, std::string& out) {
  sqlite3_int64 size = 0;
  if (int rc = real->pMethods->xFileSize(real, &size); rc != SQLITE_OK) return rc;
  out.assign(static_cast<std::size_t>(size), '\0');
  if (size == 0) return SQLITE_OK;
  return real->pMethods->xRead(real, out.data(), static_cast<int>(size), 0);
}

int f_close(sqlite3_file* f) {
  auto* ff = fault_of(f);
  int rc = ff->real->pMethods ? ff->real->pMethods->xClose(ff->real) : SQLITE_OK;
  ff->~FaultFile();
  return rc;
}

int f_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  auto* r = real_of(f);
  return r->pMethods->xRead(r, buf, amt, off);
}

int f_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto* ff = fault_of(f);
  auto& st = *ff->state;
  std::lock_guard lk(st.mu);
  if (st.cut) {
    ++st.counters.writes_failed;
    return SQLITE_IOERR_WRITE;
  }
  if (st.write_budget) {
    const auto want = static_cast<std::uint64_t>(amt);
    if (want > *st.write_budget) {
      // A nearly full disk takes the part that fits.
      const auto fits = static_cast<int>(*st.write_budget);
      if (fits > 0 && ff->real->pMethods->xWrite(ff->real, buf, fits, off) == SQLITE_OK)
        st.counters.bytes_written += static_cast<std::uint64_t>(fits);
      *st.write_budget = 0;
      ++st.counters.writes_failed;
      return SQLITE_FULL;
    }
    *st.write_budget -= want;
  }
  int rc = ff->real->pMethods->xWrite(ff->real, buf, amt, off);
  if (rc == SQLITE_OK) st.counters.bytes_written += static_cast<std::uint64_t>(amt);
  return rc;
}

int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* ff = fault_of(f);
  {
    std::lock_guard lk(ff->state->mu);
    if (ff->state->cut) return SQLITE_IOERR_TRUNCATE;
  }
  return ff->real->pMethods->xTruncate(ff->real, size);
}

int f_sync(sqlite3_file* f, int flags) {
  auto* ff = fault_of(f);
  auto& st = *ff->state;
  std::lock_guard lk(st.mu);
  if (st.cut || st.syncs_fail) {
    ++st.counters.syncs_failed;
    return SQLITE_IOERR_FSYNC;
  }
  int rc = ff->real->pMethods->xSync(ff->real, flags);
  if (rc != SQLITE_OK) return rc;
  ++st.counters.syncs;
  if (ff->tracked) {
    std::string image;
    if (int r = read_all(ff->real, image); r != SQLITE_OK) return r;
    st.durable[ff->path] = std::move(image);
  }
  return SQLITE_OK;
}

int f_file_size(sqlite3_file* f, sqlite3_int64* size) {
  auto* r = real_of(f);
  return r->pMethods->xFileSize(r, size);
}
int f_lock(sqlite3_file* f, int level) {
  auto* r = real_of(f);
  return r->pMethods->xLock(r, level);
}
int f_unlock(sqlite3_file* f, int level) {
  auto* r = real_of(f);
  return r->pMethods->xUnlock(r, level);
}
int f_check_reserved(sqlite3_file* f, int* out) {
  auto* r = real_of(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int f_file_control(sqlite3_file* f, int op, void* arg) {
  auto* r = real_of(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int f_sector_size(sqlite3_file* f) {
  auto* r = real_of(f);
  return r->pMethods->xSectorSize(r);
}
int f_device_characteristics(sqlite3_file* f) {
  auto* r = real_of(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* r = real_of(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  auto* r = real_of(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) {
  auto* r = real_of(f);
  r->pMethods->xShmBarrier(r);
}
int f_shm_unmap(sqlite3_file* f, int delete_flag) {
  auto* r = real_of(f);
  return r->pMethods->xShmUnmap(r, delete_flag);
}
// No memory-mapped pages: every read goes through xRead.
int f_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int f_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,
    f_close,
    f_read,
    f_write,
    f_truncate,
    f_sync,
    f_file_size,
    f_lock,
    f_unlock,
    f_check_reserved,
    f_file_control,
    f_sector_size,
    f_device_characteristics,
    f_shm_map,
    f_shm_lock,
    f_shm_barrier,
    f_shm_unmap,
    f_fetch,
    f_unfetch,
};

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* st = state_of(vfs);
  auto* ff = new (file) FaultFile{};
  ff->base.pMethods = nullptr;
  ff->state = st;
  ff->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  ff->real->pMethods = nullptr;
  int rc = st->base->xOpen(st->base, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (ff->real->pMethods) ff->real->pMethods->xClose(ff->real);
    ff->~FaultFile();
    file->pMethods = nullptr;
    return rc;
  }
  ff->tracked = name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  if (ff->tracked) {
    ff->path = name;
    std::lock_guard lk(st->mu);
    if (!st->durable.contains(ff->path)) {
      // What is on the disk before the VFS first sees a file counts as durable.
      std::string image;
      if (int r = read_all(ff->real, image); r != SQLITE_OK) {
        ff->real->pMethods->xClose(ff->real);
        ff->~FaultFile();
        file->pMethods = nullptr;
        return r;
      }
      st->durable.emplace(ff->path, std::move(image));
    }
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  auto* st = state_of(vfs);
  std::lock_guard lk(st->mu);
  if (st->cut) return SQLITE_IOERR_DELETE;
  int rc = st->base->xDelete(st->base, name, sync_dir);
  if (rc == SQLITE_OK) st->durable.erase(name);
  return rc;
}

int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* base = state_of(vfs)->base;
  return base->xAccess(base, name, flags, out);
}

int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  auto* base = state_of(vfs)->base;
  return base->xFullPathname(base, name, n, out);
}

DbResult<void> write_image(const std::string& path, const std::string& image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DbError::io(errno, std::strerror(errno), path));
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(DbError::io(err, std::strerror(err), path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(DbError::io(err, std::strerror(err), path));
  }
  ::close(fd);
  return {};
}

}  // namespace

DbResult<std::unique_ptr<FaultVfs>> FaultVfs::install() {
  if (g_installed.exchange(true)) return std::unexpected(DbError::configuration("the fault VFS is already registered"));
  if (sqlite3_vfs_find(kName) != nullptr) {
    g_installed = false;
    return std::unexpected(DbError::configuration("a VFS named vistrel-fault is already registered"));
  }
  sqlite3_vfs* base = sqlite3_vfs_find("unix");
  if (base == nullptr) {
    g_installed = false;
    return std::unexpected(DbError::configuration("no \"unix\" VFS to build the fault VFS on"));
  }
  auto st = std::make_unique<State>();
  st->base = base;
  st->vfs = *base;
  st->vfs.pNext = nullptr;
  st->vfs.zName = kName;
  st->vfs.pAppData = st.get();
  st->vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  st->vfs.xOpen = v_open;
  st->vfs.xDelete = v_delete;
  st->vfs.xAccess = v_access;
  st->vfs.xFullPathname = v_full_pathname;
  if (int rc = sqlite3_vfs_register(&st->vfs, 0); rc != SQLITE_OK) {
    g_installed = false;
    return std::unexpected(DbError::database(rc, sqlite3_errstr(rc), "registering the fault VFS"));
  }
  return std::unique_ptr<FaultVfs>(new FaultVfs(std::move(st)));
}

FaultVfs::FaultVfs(std::unique_ptr<State> state) : state_(std::move(state)) {}

FaultVfs::~FaultVfs() {
  sqlite3_vfs_unregister(&state_->vfs);
  g_installed = false;
}

void FaultVfs::fail_writes_after(std::uint64_t bytes) {
  std::lock_guard lk(state_->mu);
  state_->write_budget = bytes;
}

void FaultVfs::fail_syncs(bool on) {
  std::lock_guard lk(state_->mu);
  state_->syncs_fail = on;
}

void FaultVfs::clear_faults() {
  std::lock_guard lk(state_->mu);
  state_->write_budget.reset();
  state_->syncs_fail = false;
}

void FaultVfs::crash() {
  std::lock_guard lk(state_->mu);
  state_->cut = true;
}

DbResult<void> FaultVfs::restart() {
  std::lock_guard lk(state_->mu);
  for (const auto& [path, image] : state_->durable) {
    if (auto r = write_image(path, image); !r) return r;
  }
  state_->cut = false;
  return {};
}

FaultVfsCounters FaultVfs::counters() const {
  std::lock_guard lk(state_->mu);
  return state_->counters;
}

}  // namespace vistrel::db::fault
