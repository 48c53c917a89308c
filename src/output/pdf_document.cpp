/*
 * Writes a PDF that shows one JPEG per A4 page, built as a single string in memory. ObjectWriter
 * appends numbered objects and notes the byte offset at which each starts; serialize_booklet_pdf
 * fixes all object numbers beforehand, so objects can refer to later ones. The cross-reference
 * stream comes last because it needs those offsets, its own included.
 */
#include "output/pdf_document.h"

#include <zlib.h>

#include <charconv>
#include <limits>
#include <system_error>

namespace qv {

namespace {

constexpr std::size_t kFlateMinimumSaving = 19;

std::string ref(std::uint64_t object) {
  return std::to_string(object) + " 0 R";
}

// Appends objects in ascending number and remembers where each one starts.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t object_count, std::size_t expected_bytes)
      : offsets_(object_count, 0) {
    out_.reserve(expected_bytes);
    out_ += "%PDF-1.5\n";
  }

  void object(std::size_t number, std::string_view dictionary) {
    begin(number);
    out_ += dictionary;
    out_ += "\nendobj\n";
  }

  // A stream object; `dictionary_head` is the dictionary's text before its /Length entry.
  void stream(std::size_t number, std::string_view dictionary_head, std::string_view data) {
    begin(number);
    out_ += dictionary_head;
    // /Length counts the data alone, without the newline put before endstream.
    out_ += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
    out_ += data;
    out_ += "\nendstream\nendobj\n";
  }

  std::size_t size() const { return out_.size(); }
  std::uint64_t offset(std::size_t number) const { return offsets_[number]; }
  std::string take() && { return std::move(out_); }
  void append(std::string_view text) { out_ += text; }

 private:
  void begin(std::size_t number) {
    // Taken before the object's header is written, since the cross-reference must point at the
    // object number.
    offsets_[number] = out_.size();
    out_ += std::to_string(number) + " 0 obj\n";
  }

  std::vector<std::uint64_t> offsets_;
  std::string out_;
};

void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The content stream object: raw when Flate does not pay, compressed otherwise.
void content_stream(ObjectWriter& w, std::size_t number, float page_w, float page_h) {
  // An image fills a 1 by 1 square in PDF, so the matrix stretches it to the page size whatever
  // its own proportions are.
  const std::string ops =
      "q\n" + pdf_real(page_w) + " 0 0 " + pdf_real(page_h) + " 0 0 cm\n/Im0 Do\nQ";
  if (auto packed = flate_if_worthwhile(ops)) {
    w.stream(number, "<< /Filter /FlateDecode", *packed);
  } else {
    w.stream(number, "<<", ops);
  }
}

}  // namespace

std::string pdf_real(float value) {
  char text[64];
  // Gives the shortest digits that read back as the same float, independent of the locale and
  // without an exponent, which PDF numbers may not have.
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";  // unreachable: 64 characters hold any float
  return std::string(text, r.ptr);
}

std::optional<std::string> flate_if_worthwhile(std::string_view data) {
  uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(packed_size, '\0');
  const int rc =
      compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  // 60 bytes must shrink to 40 or fewer, since 41 + 19 is not below 60.
  if (rc != Z_OK || packed_size + kFlateMinimumSaving >= data.size()) return std::nullopt;
  packed.resize(packed_size);
  return packed;
}

Result<std::string> serialize_booklet_pdf(std::vector<EncodedPage> pages) {
  const std::size_t n = pages.size();
  if (n == 0) return Error("cannot build PDF with 0 pages");
  // Object 1 is the page tree and page k takes 4k-2 to 4k+1: image, content, resources, page. One
  // page uses 2 to 5, so the catalog is 6, the cross-reference 7 and size, which counts object 0,
  // is 8.
  const std::size_t catalog = 4 * n + 2;
  const std::size_t xref = 4 * n + 3;
  const std::size_t size = 4 * n + 4;

  std::size_t expected = 512 + 7 * size;
  for (const auto& page : pages) expected += page.jpeg.size() + 512;
  ObjectWriter w(size, expected);

  std::string kids;
  for (std::size_t k = 1; k <= n; ++k) kids += (k > 1 ? " " : "") + ref(4 * k + 1);
  w.object(1, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");

  for (std::size_t k = 1; k <= n; ++k) {
    EncodedPage& page = pages[k - 1];
    const bool landscape = page.width > page.height;
    const float page_w = landscape ? kA4Height : kA4Width;
    const float page_h = landscape ? kA4Width : kA4Height;
    w.stream(4 * k - 2,
             "<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.width) +
                 " /Height " + std::to_string(page.height) +
                 " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
             page.jpeg);
    // Releases the JPEG once it is copied, so that not every image stays in memory twice.
    std::string().swap(page.jpeg);
    content_stream(w, 4 * k - 1, page_w, page_h);
    w.object(4 * k, "<< /XObject << /Im0 " + ref(4 * k - 2) + " >> >>");
    w.object(4 * k + 1, "<< /Type /Page /Parent " + ref(1) + " /MediaBox [0 0 " + pdf_real(page_w) +
                            " " + pdf_real(page_h) + "] /Resources " + ref(4 * k) + " /Contents " +
                            ref(4 * k - 1) + " >>");
  }
  w.object(catalog, "<< /Type /Catalog /Pages " + ref(1) + " >>");

  const std::uint64_t xref_offset = w.size();
  // Offsets get 4 bytes in each entry, as /W [1 4 2] states; a larger one would lose its high
  // bytes.
  if (xref_offset > std::numeric_limits<std::uint32_t>::max()) {
    return Error("PDF document too large: " + std::to_string(xref_offset) +
                 " bytes before its cross-reference stream, the limit is 4294967295");
  }
  std::string entries;
  entries.reserve(7 * size);
  // Object 0 heads the list of free objects: type 0, next free object 0, generation 65535.
  put_big_endian(entries, 0, 1);
  put_big_endian(entries, 0, 4);
  put_big_endian(entries, 65535, 2);
  for (std::size_t object = 1; object < size; ++object) {
    put_big_endian(entries, 1, 1);
    // The cross-reference stream is not written yet, so its recorded offset is still 0 and
    // xref_offset is used instead.
    put_big_endian(entries, object == xref ? xref_offset : w.offset(object), 4);
    put_big_endian(entries, 0, 2);
  }
  const std::string total = std::to_string(size);
  w.stream(xref,
           "<< /Type /XRef /Size " + total + " /Index [0 " + total + "] /W [1 4 2] /Root " +
               ref(catalog),
           entries);
  w.append("startxref\n" + std::to_string(xref_offset) + "\n%%EOF\n");
  return std::move(w).take();
}

}  // namespace qv
