// Pixel buffers a thread reuses from one page to the next.
//
// A 12 MP photograph decodes to 36 MB; allocating (and faulting in) that much for every page
// costs about as much as decoding it. lease_pixels hands out a buffer of the calling thread's
// that nothing else holds, grown when needed; whoever keeps the shared pointer keeps the
// pixels, and the thread takes the buffer back once every holder has let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

class PixelBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // At least `bytes` of room; the content is lost when it has to grow.
  void reserve(std::size_t bytes);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// A buffer of at least `bytes` that no one else holds, from the calling thread's own.
std::shared_ptr<PixelBuffer> lease_pixels(std::size_t bytes);

}  // namespace qv
