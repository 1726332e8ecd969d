#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include "util/error.h"

namespace qlm {
namespace {

// Per-call limits: generous for real text, small enough that a pathological pattern gives up in
// well under a second.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 250'000;

pcre2_match_context* _context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, MATCH_LIMIT);
    pcre2_set_depth_limit(c, DEPTH_LIMIT);
    return c;
  }();
  return ctx;
}

pcre2_code* _code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* _data(void* p) { return static_cast<pcre2_match_data*>(p); }

// Code points in s[from, to): one per byte that is not a continuation byte.
size_t _cps(std::string_view s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool caseless) : pattern_(pattern) {
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) opts |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()),
                                   pattern_.size(), opts, &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Error("ValueError", "bad regular expression at offset " + std::to_string(off) + ": " +
                                  reinterpret_cast<const char*>(buf));
  }
  code_ = code;
  // Without JIT (unsupported platform, no executable memory) the interpreter does the same work.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(_code(code_)); }

int Regex::_match(std::string_view subject, size_t from, void* data, unsigned options) const {
  return pcre2_match(_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                     from, options, _data(data), _context());
}

Regex::Scanner::Scanner(const Regex& re, std::string_view subject)
    : re_(re), s_(subject), data_(pcre2_match_data_create_from_pattern(_code(re.code_), nullptr)) {
  if (!data_) throw std::bad_alloc();
}

Regex::Scanner::~Scanner() { pcre2_match_data_free(_data(data_)); }

bool Regex::Scanner::next(RegexMatch& m) {
  if (done_ || pos_ > s_.size()) return false;
  // NOTEMPTY: an empty match is never reported, so the engine goes on to a non-empty one.
  int rc = re_._match(s_, pos_, data_, PCRE2_NOTEMPTY);
  if (rc < 0) {
    // No match, or a limit reached (match, depth, heap, JIT stack): the scan ends either way.
    done_ = true;
    return false;
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(_data(data_));
  m.start = ov[0];
  m.end = ov[1];
  m.cp_start = cp_pos_ + _cps(s_, pos_, m.start);
  m.cp_end = m.cp_start + _cps(s_, m.start, m.end);
  pos_ = m.end;
  cp_pos_ = m.cp_end;
  return true;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each(subject, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

}  // namespace qlm
