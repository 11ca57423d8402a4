#pragma once

// UTF-8 and UTF-16 at the edges of the platform interface: sound servers and
// files speak UTF-8, the interface UTF-16. Malformed input becomes U+FFFD.

#include <cstddef>
#include <string>

namespace platform {

std::u16string toUtf16(const std::string& text);
std::string toUtf8(const std::u16string& text);
// UTF-16 to UTF-8 into a fixed buffer, whole characters only; the bytes
// written. No allocation: any thread, the audio thread included.
size_t encodeUtf8(const char16_t* text, size_t length, char* out, size_t capacity);

}  // namespace platform
