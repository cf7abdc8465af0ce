#pragma once
// A whole file mapped read-only into memory, for decoding large files in place without
// copying them into a buffer first. The mapping stays valid even if the file is replaced
// by a rename while it is open.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace ekke::files {

class MappedFile {
  public:
    // Maps the file and reads it in; the error names the system's description.
    static Result<MappedFile> open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

    // Drops the pages wholly before byte `upto` from this process's memory; reading them
    // again later still works (they come back from the file).
    void release(size_t upto);
    // Drops the pages wholly inside bytes [begin, end) from this process's memory, for a
    // reader that passes over the file more than once.
    void drop(size_t begin, size_t end);

  private:
    MappedFile(void* data, size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;  // bytes at the start already dropped
};

}  // namespace ekke::files
