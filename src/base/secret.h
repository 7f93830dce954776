// Text that holds key material (private keys, pre-shared keys, the sealing key,
// configuration texts). Its storage is overwritten with zeros whenever it is released,
// including when the string grows and moves.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ordaline {

void wipe(void* data, size_t size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const { return true; }
};

// A string whose heap storage is zeroed on release. The destructor also wipes the
// in-object buffer that short strings use.
class SecretString : public std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
  using Base::Base;
  SecretString() = default;
  SecretString(std::string_view s) : Base(s.data(), s.size()) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() { wipe(data(), capacity()); }
  std::string_view view() const { return std::string_view(data(), size()); }
};

// Bytes of key material, zeroed on release.
using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

}  // namespace ordaline
