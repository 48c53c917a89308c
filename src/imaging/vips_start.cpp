#include "imaging/vips_start.h"

#include <mutex>

namespace qv {

void ensure_vips_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("quorvane-vision");
    // Decoder warnings (a damaged tile, say) end up in the returned error or are harmless;
    // they must not clutter the station's output.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    // Every page is decoded once; caching operations would only hold on to old pages.
    vips_cache_set_max(0);
    // Only the loaders of JPEG, PNG and TIFF stay open. ImageMagick's loaders, the only ones
    // Debian's libvips has for BMP, stay shut: they leak on some damaged BMP files, so BMP
    // pages go through gdk-pixbuf (bmp_decoder.h).
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadTiff"}) {
      vips_operation_block_set(loader, FALSE);
    }
  });
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string vips_cause(const vips::VError& e) {
  take_vips_error();
  std::string why = e.what();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why;
}

}  // namespace qv
