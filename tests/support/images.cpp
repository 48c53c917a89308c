/*
 * Makes test images by running the convert and zint programs, and reads images back through
 * libvips or DecodedPage. A failed program is a fatal gtest failure, which returns only from
 * magick() or zint() itself, so the calling code, page_with_stamp() included, runs on; decode()
 * and data_url_bytes() throw instead.
 */
#include "support/images.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/process.h"

namespace qv::test {

ProcessOptions::Env magick_env() {
  return {{"MAGICK_THREAD_LIMIT", "1"}};
}

void magick(const std::vector<std::string>& args) {
  auto r = run("/usr/bin/convert", {args, magick_env()});
  ASSERT_EQ(r.exit_code, 0) << "convert failed: " << r.err;
}

void zint(const std::string& symbology, const std::string& data, const std::filesystem::path& png,
          int scale) {
  auto r = run("/usr/bin/zint", {{"-b", symbology, "-d", data, "--scale", std::to_string(scale),
                                  "-o", png.string()}});
  ASSERT_EQ(r.exit_code, 0) << "zint failed: " << r.err << r.out;
}

void page_with_stamp(const std::filesystem::path& stamp, int width, int height, int x, int y,
                     const std::filesystem::path& out) {
  // The canvas comes before the stamp because convert draws the second image over the first; x 10
  // and y 20 give the offset +10+20.
  magick({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
          stamp.string(), "-geometry", "+" + std::to_string(x) + "+" + std::to_string(y),
          "-composite", out.string()});
}

DecodedPage decode(const std::filesystem::path& file) {
  auto page = DecodedPage::decode_file(file);
  if (!page) throw std::runtime_error(page.error().full_text());
  return std::move(*page);
}

std::string pixels_of(const vips::VImage& image) {
  std::size_t size = 0;
  void* mem = image.write_to_memory(&size);
  std::string out(static_cast<const char*>(mem), size);
  // The buffer from write_to_memory() belongs to the caller and comes from GLib's allocator, hence
  // g_free() once the bytes are copied.
  g_free(mem);
  return out;
}

Size image_size(const std::filesystem::path& file) {
  ensure_vips_started();
  auto image = vips::VImage::new_from_file(file.c_str());
  return {static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
}

std::string data_url_bytes(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a JPEG data URL");
  const std::string b64 = url.substr(prefix.size());
  std::string out(b64.size() * 3 / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) throw std::runtime_error("bad Base64");
  // EVP_DecodeBlock() counts padding as decoded zero bytes: for TWE= it returns 3, and the one
  // trailing = leaves 2 real bytes.
  std::size_t padding = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace qv::test
