// Starting libvips for the station, and reading its errors.
//
// The station decodes files from a watch folder anyone may write to: when vips starts, every
// loader but those of JPEG, PNG and TIFF and every operation libvips marks untrusted is
// blocked for the whole process, so that no file can reach an SVG, PDF, PostScript,
// ImageMagick or other loader, however it is opened (BMP pages are not decoded by libvips).
#pragma once

#include <vips/vips8>

#include <memory>
#include <string>

namespace qv {

// Starts libvips once for the process; safe to call from any thread, any number of times.
void ensure_vips_started();

// The message vips left for the last failure on this thread, and clears it.
std::string take_vips_error();

// The text of a vips exception without its trailing line breaks; clears the thread's vips
// error, which the exception already holds.
std::string vips_cause(const vips::VError& e);

// Keeps `owner` alive until `image` and every image made from it are gone.
template <class T>
void keep_alive_with(const vips::VImage& image, std::shared_ptr<T> owner) {
  auto* held = new std::shared_ptr<T>(std::move(owner));
  g_signal_connect(image.get_image(), "postclose",
                   G_CALLBACK(+[](VipsImage*, gpointer p) {
                     delete static_cast<std::shared_ptr<T>*>(p);
                   }),
                   held);
}

}  // namespace qv
