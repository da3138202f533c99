#pragma once

// UTF-8 decoding and encoding through utf8proc, shared by the builder's text
// helpers and the terminal library, which link nothing of each other.

#include <utf8proc.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane_unicode {

// The code point at `pos` of `text` into `cp`, and the number of bytes it
// takes; 0 where the bytes there are not valid UTF-8.
inline std::size_t decode_utf8(std::string_view text, std::size_t pos,
                               char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  utf8proc_int32_t value = 0;
  const utf8proc_ssize_t len = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
      static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
  if (len <= 0) {
    return 0;
  }
  cp = static_cast<char32_t>(value);
  return static_cast<std::size_t>(len);
}

inline void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t len =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  out.append(reinterpret_cast<const char*>(bytes),
             static_cast<std::size_t>(len));
}

}  // namespace orvane_unicode
