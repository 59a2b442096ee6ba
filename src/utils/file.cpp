#include "utils/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/pyapi.hpp"
#include "utils/zlib.hpp"

namespace utils {
namespace {

int descriptor(int64_t fd) { return static_cast<int>(static_cast<uint32_t>(fd)); }

bool file_size(int fd, uint64_t& size, Error& err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err.os(errno);
    return false;
  }
  size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

// Reads the file's first `size` bytes in pieces of at most `piece` bytes:
// dst(pos) says where the piece at pos goes, use(ptr, n) takes it and may
// stop the reading (its error is then set). Even an
// empty file is read once, so a descriptor that cannot be read (write-only,
// a directory, a pipe) is reported as such. A file that shrank just ends
// early.
template <class Dst, class Use>
bool read_pieces(int fd, uint64_t size, size_t piece, Error& err, Dst dst, Use use) {
  uint64_t pos = 0;
  do {
    uint64_t rest = size - pos;
    size_t want = rest == 0 ? 1 : static_cast<size_t>(rest < piece ? rest : piece);
    ssize_t r = pread(fd, dst(pos), want, static_cast<off_t>(pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      err.os(errno);
      return false;
    }
    size_t got = static_cast<size_t>(r);
    if (got > rest) got = static_cast<size_t>(rest);
    if (got == 0) break;
    if (!use(dst(pos), got)) return false;
    pos += got;
  } while (pos < size);
  return true;
}

bool open_file(int64_t fd, uint64_t& size, Error& err) {
  if (fd == -1) {
    err.set(ErrorKind::FdMinusOne);
    return false;
  }
  return file_size(descriptor(fd), size, err);
}

}  // namespace

bool read_file(int64_t fd, Buffer& out, Error& err) noexcept {
  uint64_t size = 0;
  if (!open_file(fd, size, err)) return false;
  if (size > SIZE_MAX / 2 || !out.reserve(size + 1)) {
    err.set(ErrorKind::NoMemory);
    return false;
  }
  return read_pieces(
      descriptor(fd), size, SIZE_MAX / 2, err, [&out](uint64_t pos) { return out.data() + pos; },
      [&out](const uint8_t*, size_t n) {
        out.commit(n);
        return true;
      });
}

bool adler(int64_t fd, uint32_t& sum, Error& err) noexcept {
  uint64_t size = 0;
  if (!open_file(fd, size, err)) return false;
  constexpr size_t kPiece = 1u << 20;
  size_t piece = size == 0 ? 1 : (size < kPiece ? static_cast<size_t>(size) : kPiece);
  Buffer buf;
  if (!buf.reserve(piece)) {
    err.set(ErrorKind::NoMemory);
    return false;
  }
  uint32_t a = 1;
  if (!read_pieces(
          descriptor(fd), size, piece, err, [&buf](uint64_t) { return buf.data(); },
          [&a, &err](const uint8_t* p, size_t n) {
            a = adler32(a, p, n);
            // A file of many gigabytes takes seconds: let Ctrl-C end it.
            if (PyErr_CheckSignals() == 0) return true;
            err.python();
            return false;
          }))
    return false;
  sum = a;
  return true;
}

}  // namespace utils
