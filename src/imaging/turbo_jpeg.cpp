/*
 * Turns JPEG bytes into packed pixels or separate colour planes, and encodes either form back,
 * through TurboJPEG handles kept per thread. A decoder takes the header read beforehand, picks a
 * scale from it, leases a buffer of the scaled size and decodes straight into it. To encode
 * planes, a caller gets them laid out for a quality, fills them, and encodes at that same quality.
 * Failures after the header come back as an Error, with TurboJPEG's own text once a handle exists.
 */
#include "imaging/turbo_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>

namespace qv {

namespace {

// One TurboJPEG instance of each kind per thread, made on first use.
class Handle {
 public:
  explicit Handle(tjhandle h) : h_(h) {}
  ~Handle() {
    if (h_) tjDestroy(h_);
  }
  // Two copies would destroy the same TurboJPEG instance twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  tjhandle get() const { return h_; }

 private:
  tjhandle h_;
};

tjhandle decompressor() {
  // The initialiser runs once per thread, so a failed start leaves a null handle for the rest of
  // that thread; callers test for null before use.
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

// The smallest of the scales 1/8, 1/4 and 1/2 whose sides are at least `at_least`, else 1.
// Only the scales libjpeg-turbo has SIMD code for: the others (3/8, 5/8, ...) decode more
// slowly than the full size does.
tjscalingfactor decode_scale(int width, int height, Size at_least) {
  // An empty side means no minimum was asked for. Without this test a zero size would be met by
  // 1/8 at once.
  if (at_least.width == 0 || at_least.height == 0) return {1, 1};
  // Smallest first, so the first fit wins. TJSCALED rounds up: for a 2480x3508 page and at_least
  // 600x800, 1/8 gives 310x439, too small, and 1/4 gives 620x877, which is taken.
  for (const tjscalingfactor f : {tjscalingfactor{1, 8}, {1, 4}, {1, 2}}) {
    if (std::uint32_t(TJSCALED(width, f)) >= at_least.width &&
        std::uint32_t(TJSCALED(height, f)) >= at_least.height) {
      return f;
    }
  }
  return {1, 1};
}

// Chroma halved both ways below quality 90, as libvips' encoder does.
int colour_subsampling(int quality) {
  return quality < 90 ? TJSAMP_420 : TJSAMP_444;
}

// The encoder's output (return code `rc`) as a string; TurboJPEG's buffer is freed.
Result<std::string> take_jpeg(tjhandle tj, int rc, unsigned char* jpeg, unsigned long size) {
  if (rc != 0) {
    // The text belongs to the handle, which the thread's next TurboJPEG call reuses, so it is
    // copied out.
    std::string why = tjGetErrorStr2(tj);
    tjFree(jpeg);
    return Error(std::move(why));
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

// Lays out `count` planes of an image of `size` in `subsampling` in one leased buffer.
JpegPlanes lay_out_planes(Size size, int count, int subsampling) {
  JpegPlanes out;
  out.size = size;
  out.count = count;
  // Offsets are gathered first because the buffer can be leased only once the total is known. A
  // 101x51 image in 4:2:0 gets a 102x52 luma plane and two 51x26 chroma planes: offsets 0, 5304
  // and 6630, total 7956 bytes.
  std::size_t offsets[3] = {}, total = 0;
  for (int i = 0; i < count; ++i) {
    const int w = tjPlaneWidth(i, static_cast<int>(size.width), subsampling);
    const int h = tjPlaneHeight(i, static_cast<int>(size.height), subsampling);
    // Chroma planes are the image's size divided and rounded up; only luma is padded beyond.
    out.planes[i].size =
        i == 0 ? size : Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    out.planes[i].stride = static_cast<std::size_t>(w);
    out.rows[i] = static_cast<std::uint32_t>(h);
    offsets[i] = total;
    total += std::size_t(w) * std::size_t(h);
  }
  out.buffer = lease_pixels(total);
  // The plane pointers point into the leased buffer, so they are valid only while some copy of
  // `buffer` is held.
  for (int i = 0; i < count; ++i) out.planes[i].data = out.buffer->data() + offsets[i];
  return out;
}

// Copies the last column and row of `plane`'s size into the padding around it.
void pad_with_edges(const MutablePlane& plane, std::uint32_t rows) {
  // Both sides of the plane must be at least 1, since its last column and last row are read below.
  const std::size_t width = plane.size.width;
  for (std::uint32_t y = 0; y < plane.size.height; ++y) {
    std::uint8_t* row = plane.data + y * plane.stride;
    std::fill(row + width, row + plane.stride, row[width - 1]);
  }
  // Taken after the columns are padded, so the copied rows carry a filled right edge too.
  const std::uint8_t* last = plane.data + (plane.size.height - 1) * plane.stride;
  for (std::uint32_t y = plane.size.height; y < rows; ++y) {
    std::copy(last, last + plane.stride, plane.data + y * plane.stride);
  }
}

}  // namespace

std::optional<JpegHeader> read_jpeg_header(std::string_view bytes) {
  tjhandle tj = decompressor();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (!tj || tjDecompressHeader3(tj, as_bytes(bytes), bytes.size(), &width, &height, &subsampling,
                                 &colourspace) != 0) {
    return std::nullopt;
  }
  JpegHeader header;
  header.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  header.grey = colourspace == TJCS_GRAY;
  header.supported =
      colourspace == TJCS_GRAY || colourspace == TJCS_YCbCr || colourspace == TJCS_RGB;
  // An RGB JPEG is supported but not planar, so it fits decode_jpeg only; CMYK and YCCK set
  // neither flag.
  header.planar = colourspace == TJCS_GRAY || colourspace == TJCS_YCbCr;
  header.subsampling = subsampling;
  return header;
}

Result<JpegPixels> decode_jpeg(std::string_view bytes, const JpegHeader& header, Size at_least) {
  tjhandle tj = decompressor();
  if (!tj) return Error("TurboJPEG did not start");
  const int width = static_cast<int>(header.size.width);
  const int height = static_cast<int>(header.size.height);
  const tjscalingfactor scale = decode_scale(width, height, at_least);
  JpegPixels out;
  out.bands = header.grey ? 1 : 3;
  // TurboJPEG is given a target size, not a factor, and picks the largest scale that fits within
  // it. Computing the sides with its own rounding macro makes the result fill the buffer exactly.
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

Result<JpegPlanes> decode_jpeg_planes(std::string_view bytes, const JpegHeader& header,
                                      Size at_least) {
  tjhandle tj = decompressor();
  if (!tj) return Error("TurboJPEG did not start");
  const int width = static_cast<int>(header.size.width);
  const int height = static_cast<int>(header.size.height);
  const tjscalingfactor scale = decode_scale(width, height, at_least);
  const Size size{static_cast<std::uint32_t>(TJSCALED(width, scale)),
                  static_cast<std::uint32_t>(TJSCALED(height, scale))};
  // Laid out for the scaled size but in the file's own subsampling, because the planes are written
  // without any chroma resampling.
  JpegPlanes out = lay_out_planes(size, header.grey ? 1 : 3, header.subsampling);
  // For a grey image the second and third entries stay null; there is no chroma to write.
  unsigned char* planes[3] = {};
  int strides[3] = {};
  for (int i = 0; i < out.count; ++i) {
    planes[i] = out.planes[i].data;
    strides[i] = static_cast<int>(out.planes[i].stride);
  }
  if (tjDecompressToYUVPlanes(tj, as_bytes(bytes), bytes.size(), planes,
                              static_cast<int>(size.width), strides, static_cast<int>(size.height),
                              0) != 0) {
    return Error(tjGetErrorStr2(tj));
  }
  return out;
}

// `quality` must be the one later given to encode_jpeg_planes. Planes laid out at 85 have halved
// chroma; encoding them at 92 would read them as full-size chroma, past their end.
JpegPlanes colour_planes_for(Size size, int quality) {
  return lay_out_planes(size, 3, colour_subsampling(quality));
}

Result<std::string> encode_jpeg_planes(const JpegPlanes& planes, int quality) {
  tjhandle tj = compressor();
  if (!tj) return Error("TurboJPEG did not start");
  const unsigned char* sources[3] = {};
  int strides[3] = {};
  for (int i = 0; i < planes.count; ++i) {
    // The encoder reads whole sampling units, so unfilled padding would bleed into the right and
    // bottom edges. This writes through the plane pointers into the shared buffer, although
    // `planes` is const.
    pad_with_edges(planes.planes[i], planes.rows[i]);
    sources[i] = planes.planes[i].data;
    strides[i] = static_cast<int>(planes.planes[i].stride);
  }
  // A null pointer and zero size make TurboJPEG allocate the output itself; take_jpeg frees it on
  // success and failure alike.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int rc =
      tjCompressFromYUVPlanes(tj, sources, static_cast<int>(planes.size.width), strides,
                              static_cast<int>(planes.size.height),
                              planes.count == 1 ? TJSAMP_GRAY : colour_subsampling(quality), &jpeg,
                              &jpeg_size, quality, TJFLAG_ACCURATEDCT);
  return take_jpeg(tj, rc, jpeg, jpeg_size);
}

Result<std::string> encode_jpeg(const std::uint8_t* pixels, Size size, std::size_t stride,
                                int bands, int quality) {
  tjhandle tj = compressor();
  if (!tj) return Error("TurboJPEG did not start");
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // Grey has no chroma, so quality does not matter here. For RGB, 89 still gives 4:2:0 and 90
  // gives 4:4:4.
  const int subsampling = bands == 1 ? TJSAMP_GRAY : colour_subsampling(quality);
  const int rc = tjCompress2(tj, pixels, static_cast<int>(size.width), static_cast<int>(stride),
                             static_cast<int>(size.height), bands == 1 ? TJPF_GRAY : TJPF_RGB,
                             &jpeg, &jpeg_size, subsampling, quality, TJFLAG_ACCURATEDCT);
  return take_jpeg(tj, rc, jpeg, jpeg_size);
}

}  // namespace qv
