// libFuzzer target for the text decoders: every encoding decodes the input
// to valid UTF-8, with and without byte-order mark handling, and the label
// lookup takes the input as a label without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/text_decode.h"
#include "text/utf8.h"

using tavlo::http::Encoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < tavlo::http::kEncodingCount; ++i) {
    const auto encoding = static_cast<Encoding>(i);
    const std::string text = tavlo::http::decode_without_bom(bytes, encoding);
    if (!tavlo::utf8::is_valid(text)) std::abort();
    // Single-byte decoders give one code point per byte; the replacement
    // decoder gives nothing or one U+FFFD.
    const bool single_byte = (encoding >= Encoding::Ibm866 && encoding <= Encoding::XMacCyrillic) ||
                             encoding == Encoding::XUserDefined;
    if (single_byte && tavlo::utf8::count_chars(text) != size) std::abort();
    if (encoding == Encoding::Replacement && text != (size == 0 ? "" : "\xEF\xBF\xBD")) std::abort();
    if (!tavlo::utf8::is_valid(tavlo::http::decode(bytes, encoding))) std::abort();
  }
  if (tavlo::utf8::is_valid(bytes) && tavlo::http::decode_without_bom(bytes, Encoding::Utf8) != bytes)
    std::abort();
  if (auto encoding = tavlo::http::encoding_for_label(bytes);
      encoding && tavlo::http::encoding_for_label(tavlo::http::encoding_name(*encoding)) != encoding)
    std::abort();
  return 0;
}
