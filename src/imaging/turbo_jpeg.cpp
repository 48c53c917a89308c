#include "imaging/turbo_jpeg.h"

#include <turbojpeg.h>

namespace qv {

namespace {

// One TurboJPEG instance of each kind per thread, made on first use.
class Handle {
 public:
  explicit Handle(tjhandle h) : h_(h) {}
  ~Handle() {
    if (h_) tjDestroy(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  tjhandle get() const { return h_; }

 private:
  tjhandle h_;
};

tjhandle decompressor() {
  thread_local Handle h(tjInitDecompress());
  return h.get();
}

tjhandle compressor() {
  thread_local Handle h(tjInitCompress());
  return h.get();
}

const unsigned char* as_bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<JpegHeader> read_jpeg_header(std::string_view bytes) {
  tjhandle tj = decompressor();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (!tj || tjDecompressHeader3(tj, as_bytes(bytes), bytes.size(), &width, &height,
                                 &subsampling, &colourspace) != 0) {
    return std::nullopt;
  }
  JpegHeader header;
  header.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  header.grey = colourspace == TJCS_GRAY;
  header.supported =
      colourspace == TJCS_GRAY || colourspace == TJCS_YCbCr || colourspace == TJCS_RGB;
  return header;
}

Result<JpegPixels> decode_jpeg(std::string_view bytes, const JpegHeader& header, Size at_least) {
  tjhandle tj = decompressor();
  if (!tj) return Error("TurboJPEG did not start");
  const int width = static_cast<int>(header.size.width);
  const int height = static_cast<int>(header.size.height);
  tjscalingfactor scale{1, 1};
  if (at_least.width > 0 && at_least.height > 0) {
    // Only the scales libjpeg-turbo has SIMD code for: the others (3/8, 5/8, ...) decode
    // more slowly than the full size does.
    for (const tjscalingfactor f : {tjscalingfactor{1, 8}, {1, 4}, {1, 2}}) {
      if (std::uint32_t(TJSCALED(width, f)) >= at_least.width &&
          std::uint32_t(TJSCALED(height, f)) >= at_least.height) {
        scale = f;
        break;
      }
    }
  }
  JpegPixels out;
  out.bands = header.grey ? 1 : 3;
  out.size = {static_cast<std::uint32_t>(TJSCALED(width, scale)),
              static_cast<std::uint32_t>(TJSCALED(height, scale))};
  const std::size_t stride = std::size_t{out.size.width} * out.bands;
  out.buffer = lease_pixels(stride * out.size.height);
  if (tjDecompress2(tj, as_bytes(bytes), bytes.size(), out.buffer->data(),
                    static_cast<int>(out.size.width), static_cast<int>(stride),
                    static_cast<int>(out.size.height), header.grey ? TJPF_GRAY : TJPF_RGB,
                    0) != 0) {
    return Error(tjGetErrorStr2(tj));
  }
  return out;
}

Result<std::string> encode_jpeg(const std::uint8_t* pixels, Size size, std::size_t stride,
                                int bands, int quality) {
  tjhandle tj = compressor();
  if (!tj) return Error("TurboJPEG did not start");
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int subsampling = bands == 1 ? TJSAMP_GRAY : quality < 90 ? TJSAMP_420 : TJSAMP_444;
  if (tjCompress2(tj, pixels, static_cast<int>(size.width), static_cast<int>(stride),
                  static_cast<int>(size.height), bands == 1 ? TJPF_GRAY : TJPF_RGB, &jpeg,
                  &jpeg_size, subsampling, quality, TJFLAG_ACCURATEDCT) != 0) {
    std::string why = tjGetErrorStr2(tj);
    tjFree(jpeg);
    return Error(std::move(why));
  }
  std::string out(reinterpret_cast<const char*>(jpeg), jpeg_size);
  tjFree(jpeg);
  return out;
}

}  // namespace qv
