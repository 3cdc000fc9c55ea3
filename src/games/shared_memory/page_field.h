#pragma once
// Game pages are read through tables of fields: each field is a type at a byte offset, read by
// one bounds-checked memcpy (page fields are not aligned for the reader's types). A page layout
// is a set of constexpr fields with a static_assert that all of them lie inside its size.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace korvat::games::shared_memory {

using PageBytes = std::span<const std::byte>;

template <class T>
struct Field {
  static_assert(std::is_trivially_copyable_v<T>);
  using type = T;
  std::size_t offset;
  constexpr std::size_t end() const { return offset + sizeof(T); }
};

template <std::size_t N>
using CharField = Field<std::array<char, N>>;

// Whether every field lies inside a page of `size` bytes.
template <class... T>
constexpr bool fields_fit(std::size_t size, Field<T>... fields) {
  return ((fields.end() <= size) && ...);
}

template <class T>
constexpr bool field_in(PageBytes page, Field<T> field) {
  return field.offset <= page.size() && sizeof(T) <= page.size() - field.offset;
}

// One field of a page; a field beyond the bytes reads as zero (the openers refuse short
// mappings, so this only ever guards against a wrong table).
template <class T>
T read_field(PageBytes page, Field<T> field) noexcept {
  T value{};
  if (field_in(page, field)) std::memcpy(&value, page.data() + field.offset, sizeof(T));
  return value;
}

// A 32-bit counter that the game updates while we read it (sequence numbers, ticks): an
// acquire load, so the bytes copied after it are at least as new.
template <class T>
T load_counter(PageBytes page, Field<T> field) noexcept {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>);
  if (!field_in(page, field)) return T{};
  const std::byte* at = page.data() + field.offset;
  if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) != 0) {
    const T value = read_field(page, field);
    std::atomic_thread_fence(std::memory_order_acquire);
    return value;
  }
  // The view is read-only; an atomic load never writes.
  return std::atomic_ref<T>(*const_cast<T*>(reinterpret_cast<const T*>(at)))
      .load(std::memory_order_acquire);
}

}  // namespace korvat::games::shared_memory
