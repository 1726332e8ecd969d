/*
 * Turns bytes in a named character set into UTF-8, strictly or leniently. Each public function
 * opens its own converter through _open and closes it on return. Both decoders ask ICU for the
 * canonical name first: UTF-8 and windows-1252 go to the helpers of util/utf8.h, and other sets
 * run through _convert by way of UTF-16. On that last path the callback set before _convert is
 * what makes a decoder strict or lenient.
 */
#include "extract/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "util/utf8.h"

namespace qlm {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

Converter _open(const std::string& charset) {
  if (charset.empty()) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(charset.c_str(), &err));
  // Warnings, such as the one for an ambiguous alias, are not failures and still leave a usable
  // converter.
  if (U_FAILURE(err)) return nullptr;
  return c;
}

// Writes U+FFFD for every sequence the converter cannot map (ICU's own substitute callback may
// write U+001A for some legacy sets).
void U_CALLCONV _replace_cb(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // ICU passes the failure in err; clearing it marks the sequence as dealt with, so conversion
  // goes on after it.
  const UChar fffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

// Converts all bytes to UTF-8; false as soon as the converter reports an error (which, with the
// stop callback, is any invalid or unmapped sequence, including a truncated one at the end).
bool _convert(UConverter* conv, std::string_view bytes, std::string& out) {
  std::u16string units;
  std::vector<UChar> buf(16384);
  const char* src = bytes.data();
  const char* end = src + bytes.size();
  for (;;) {
    // ICU moves src forward itself, so after an overflow the next pass goes on where this one
    // stopped. target and err must start afresh, since ICU does nothing when handed a failure.
    // 40000 one-byte characters take three passes: 16384, 16384 and 7232 units.
    UChar* target = buf.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(conv, &target, buf.data() + buf.size(), &src, end, nullptr, /*flush=*/true,
                   &err);
    units.append(reinterpret_cast<const char16_t*>(buf.data()), target - buf.data());
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return false;
    break;
  }
  // ICU's own UTF-16 to UTF-8 step; unpaired surrogates become U+FFFD.
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  const auto* u = reinterpret_cast<const UChar*>(units.data());
  // Measures only: without a buffer ICU sets len and reports an overflow for non-empty text, so
  // err is cleared before the real call. out has no room for a terminator, hence the warning
  // accepted below.
  u_strToUTF8WithSub(nullptr, 0, &len, u, static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &err);
  out.assign(static_cast<size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, u, static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &err);
  return U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING;
}

bool _is_utf8(const std::string& canonical) { return canonical == "UTF-8"; }
bool _is_cp1252(const std::string& canonical) { return canonical == "ibm-5348_P100-1997"; }

}  // namespace

std::string charset_canonical(const std::string& charset) {
  Converter c = _open(charset);
  if (!c) return "";
  UErrorCode err = U_ZERO_ERROR;
  const char* name = ucnv_getName(c.get(), &err);
  return U_SUCCESS(err) && name ? name : "";
}

std::optional<std::string> decode_strict(std::string_view bytes, const std::string& charset) {
  Converter c = _open(charset);
  if (!c) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const std::string canonical = ucnv_getName(c.get(), &err);
  if (_is_utf8(canonical)) {
    if (!utf8_valid(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (_is_cp1252(canonical)) {
    // decode_replace calls the same cp1252_to_utf8 unchecked, so the refusal has to come before
    // the call.
    for (unsigned char b : bytes)
      if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) return std::nullopt;
    return cp1252_to_utf8(bytes);
  }
  err = U_ZERO_ERROR;
  // ICU's default callback substitutes bad sequences silently; the stop callback hands the error
  // to _convert.
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  if (!_convert(c.get(), bytes, out)) return std::nullopt;
  return out;
}

std::optional<std::string> decode_replace(std::string_view bytes, const std::string& charset) {
  Converter c = _open(charset);
  if (!c) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const std::string canonical = ucnv_getName(c.get(), &err);
  if (_is_utf8(canonical)) return utf8_fix(bytes);
  if (_is_cp1252(canonical)) return cp1252_to_utf8(bytes);
  err = U_ZERO_ERROR;
  ucnv_setToUCallBack(c.get(), _replace_cb, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  if (!_convert(c.get(), bytes, out)) return std::nullopt;
  return out;
}

}  // namespace qlm
