// The parts of the tray kit that every platform shares.
#include "platform/tray_kit.h"

#include <fmt/format.h>

namespace korvat::platform {

Result<TrayIconImage> tray_icon_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height) {
  if (width == 0 || height == 0) return make_error("The icon has no pixels");
  // The product is taken in 64 bits so large sizes cannot wrap; a 16x16 icon needs 16*16*4 = 1024
  // bytes.
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected) {
    return make_error(fmt::format("The pixel data of a {}x{} icon is {} bytes, not {}", width,
                                  height, rgba.size(), expected));
  }
  return TrayIconImage{width, height, std::move(rgba)};
}

// Rotates each 4-byte pixel so that alpha leads: R,G,B,A becomes A,R,G,B; the output has the same
// size as the input.
std::vector<std::uint8_t> argb32_network_order(const TrayIconImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

TrayNativeMenu::TrayNativeMenu(std::vector<TrayMenuEntry> items) : items_(std::move(items)) {}

std::vector<TrayMenuEntry> TrayNativeMenu::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Returns a copy taken under the lock; when several items share an id, the first one wins.
std::optional<TrayMenuEntry> TrayNativeMenu::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (item.id == id) return item;
  }
  return std::nullopt;
}

// Plain items give nothing, even when their id matches, because only check items carry a mark.
std::optional<bool> TrayNativeMenu::is_checked(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (item.id == id && item.check) return item.checked;
  }
  return std::nullopt;
}

// Only the first check item with this id changes; setting the mark it already has still returns
// true.
bool TrayNativeMenu::set_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id && item.check) {
      item.checked = checked;
      return true;
    }
  }
  return false;
}

// Unlike set_checked, the new mark depends on the old one, so the read and the write happen under
// one lock.
bool TrayNativeMenu::toggle(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id && item.check) {
      item.checked = !item.checked;
      return true;
    }
  }
  return false;
}

}  // namespace korvat::platform
