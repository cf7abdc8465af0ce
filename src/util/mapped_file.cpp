#include "util/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/files.hpp"

namespace ekke::files {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(os_error(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(os_error(EISDIR));
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    // Not populated up front: the decoder's first pass touches every page anyway, and
    // read-ahead (asked for here) brings a file that is not cached in large requests.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return fail(os_error(err));
    ::madvise(p, size, MADV_WILLNEED);
    ::madvise(p, size, MADV_SEQUENTIAL);
    return MappedFile(p, size);
}

void MappedFile::release(size_t upto) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t end = std::min(upto, size_) / page * page;
    if (data_ && end > released_) {
        ::madvise(static_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
        released_ = end;
    }
}

void MappedFile::drop(size_t begin, size_t end) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    begin = (begin + page - 1) / page * page;
    end = std::min(end, size_) / page * page;
    if (data_ && end > begin)
        ::madvise(static_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        this->~MappedFile();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        released_ = std::exchange(other.released_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace ekke::files
