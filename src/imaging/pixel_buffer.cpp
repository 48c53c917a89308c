#include "imaging/pixel_buffer.h"

#include <array>

namespace qv {

void PixelBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  data_.reset();
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  capacity_ = bytes;
}

std::shared_ptr<PixelBuffer> lease_pixels(std::size_t bytes) {
  // A decoded page holds at most two (its colour and its grey plane); a few more cover a
  // caller that keeps the previous page while decoding the next.
  thread_local std::array<std::shared_ptr<PixelBuffer>, 4> mine;
  std::shared_ptr<PixelBuffer>* pick = nullptr;
  for (auto& slot : mine) {
    if (slot && slot.use_count() > 1) continue;  // held by an image
    // The free buffer that needs the least growing.
    if (!pick || (slot && (!*pick || slot->capacity() > (*pick)->capacity()))) pick = &slot;
  }
  if (!pick) {  // every buffer is held: this one is the caller's alone
    auto spare = std::make_shared<PixelBuffer>();
    spare->reserve(bytes);
    return spare;
  }
  if (!*pick) *pick = std::make_shared<PixelBuffer>();
  (*pick)->reserve(bytes);
  return *pick;
}

}  // namespace qv
