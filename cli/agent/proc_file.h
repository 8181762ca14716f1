#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace morla::agent {

// A growable byte buffer that is reused from one read to the next, so that a
// scan over thousands of small /proc files allocates only a handful of times.
class ReadBuffer {
 public:
  std::string_view View() const { return {data_.get(), size_}; }
  std::size_t Size() const { return size_; }
  char* Data() { return data_.get(); }

  void Clear() { size_ = 0; }
  // Makes room for at least `n` more bytes behind the current content.
  void Reserve(std::size_t n);
  char* End() { return data_.get() + size_; }
  std::size_t Spare() const { return capacity_ - size_; }
  void Grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads the whole file `path` (relative to the directory `dirfd`) into `buf`,
// replacing its content. Returns 0 or the errno of the failing call. Files under
// /proc report a size of 0, so the file is read until end of file.
int ReadFileAt(int dirfd, const char* path, ReadBuffer& buf);

}  // namespace morla::agent
