#pragma once

#include <cstdint>

namespace calm_nest {

// Non-owning view of a block travelling through a handler chain, passed by value.
// `writable` says whether the bytes belong to the current call chain (a receiver may change them in
// place) or are read-only (a receiver that needs to change or keep them copies them first).
template <typename T>
struct Span {
  T* data = nullptr;
  uint64_t size = 0;
  bool writable = false;

  bool empty() const { return size == 0; }
  T* begin() const { return data; }
  T* end() const { return data + size; }
};

}  // namespace calm_nest
