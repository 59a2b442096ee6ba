#include "io/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "py/pyapi.hpp"
#include "utils/zlib.hpp"

namespace io {
namespace {

int descriptor(int64_t fd) { return static_cast<int>(static_cast<uint32_t>(fd)); }

// Pieces of a file read at once: a few milliseconds of work each, so that
// signal handlers run often enough.
constexpr size_t kFilePiece = 4u << 20;

bool file_size(int fd, uint64_t& size, errors::Error& err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err.os(errno);
    return false;
  }
  size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

// Reads the file's first `size` bytes in pieces of at most `piece` bytes:
// dst(pos) says where the piece at pos goes, use(ptr, n) takes it, without
// and may stop the reading by giving an error kind. Between pieces signal
// handlers run, so Ctrl-C ends a long read. Even an empty file is read once, so a descriptor that cannot be read
// (write-only, a directory, a pipe) is reported as such. A file that shrank
// just ends early.
template <class Dst, class Use>
bool read_pieces(int fd, uint64_t size, size_t piece, errors::Error& err, Dst dst, Use use) {
  uint64_t pos = 0;
  do {
    uint64_t rest = size - pos;
    size_t want = rest == 0 ? 1 : static_cast<size_t>(rest < piece ? rest : piece);
    ssize_t r;
    int error = 0;
    errors::ErrorKind stop = errors::ErrorKind::None;
    size_t got = 0;
    r = pread(fd, dst(pos), want, static_cast<off_t>(pos));
    if (r < 0) {
      error = errno;
    } else {
      got = static_cast<size_t>(r) > rest ? static_cast<size_t>(rest) : static_cast<size_t>(r);
      if (got) stop = use(dst(pos), got);
    }
    if (r < 0 && error != EINTR) {
      err.os(error);
      return false;
    }
    if (stop != errors::ErrorKind::None) {
      err.set(stop);
      return false;
    }
    if (pos + got < size && PyErr_CheckSignals() != 0) {
      err.python();
      return false;
    }
    if (r < 0) continue;  // interrupted before reading anything
    if (got == 0) break;
    pos += got;
  } while (pos < size);
  return true;
}

bool open_file(int64_t fd, uint64_t& size, errors::Error& err) {
  if (fd == -1) {
    err.set(errors::ErrorKind::FdMinusOne);
    return false;
  }
  return file_size(descriptor(fd), size, err);
}

}  // namespace

bool read_file(int64_t fd, utils::Buffer& out, errors::Error& err) noexcept {
  uint64_t size = 0;
  if (!open_file(fd, size, err)) return false;
  if (size > SIZE_MAX / 2 || !out.reserve(size + 1)) {
    err.set(errors::ErrorKind::NoMemory);
    return false;
  }
  return read_pieces(
      descriptor(fd), size, kFilePiece, err, [&out](uint64_t pos) { return out.data() + pos; },
      [&out](const uint8_t*, size_t n) {
        out.commit(n);
        return errors::ErrorKind::None;
      });
}

bool adler(int64_t fd, uint32_t& sum, errors::Error& err) noexcept {
  uint64_t size = 0;
  if (!open_file(fd, size, err)) return false;
  size_t piece = size == 0 ? 1 : (size < kFilePiece ? static_cast<size_t>(size) : kFilePiece);
  utils::Buffer buf;
  if (!buf.reserve(piece)) {
    err.set(errors::ErrorKind::NoMemory);
    return false;
  }
  uint32_t a = 1;
  if (!read_pieces(
          descriptor(fd), size, piece, err, [&buf](uint64_t) { return buf.data(); },
          [&a](const uint8_t* p, size_t n) {
            a = utils::adler32(a, p, n);
            return errors::ErrorKind::None;
          }))
    return false;
  sum = a;
  return true;
}

}  // namespace io
