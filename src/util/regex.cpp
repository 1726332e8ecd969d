#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.h"

#include <pcre2.h>

#include <cstdint>
#include <new>
#include <type_traits>

#include "util/error.h"
#include "util/utf8.h"

namespace qlm {
namespace {

// Per-call limits: generous for real text, small enough that a pathological pattern gives up in
// well under a second.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 250'000;

pcre2_match_context* _make_context(uint32_t match_limit, std::optional<uint32_t> depth_limit) {
  pcre2_match_context* c = pcre2_match_context_create(nullptr);
  if (!c) throw std::bad_alloc();
  pcre2_set_match_limit(c, match_limit);
  if (depth_limit) pcre2_set_depth_limit(c, *depth_limit);
  return c;
}

// The limits of patterns that may run away, and of those bounded by their subject: for these the
// default step limit would cut off a lazy scan across a large page. Both live for the process.
pcre2_match_context* _context(bool bounded_by_subject) {
  static pcre2_match_context* const stepped = _make_context(MATCH_LIMIT, DEPTH_LIMIT);
  static pcre2_match_context* const unlimited = _make_context(UINT32_MAX, std::nullopt);
  return bounded_by_subject ? unlimited : stepped;
}

pcre2_code* _code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* _data(void* p) { return static_cast<pcre2_match_data*>(p); }

std::string _message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

// Code points in s[from, to): one per byte that is not a continuation byte.
size_t _cps(std::string_view s, size_t from, size_t to) {
  return utf8_length(s.substr(from, to - from));
}

}  // namespace

Regex::Regex(std::string_view pattern, bool caseless)
    : Regex(pattern, RegexOptions{.caseless = caseless}) {}

Regex::Regex(std::string_view pattern, const RegexOptions& options)
    : pattern_(pattern),
      bytes_(options.bytes),
      anchored_(options.anchored),
      bounded_by_subject_(options.bounded_by_subject) {
  uint32_t opts = options.bytes ? 0 : PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) opts |= PCRE2_CASELESS;
  if (options.dot_all) opts |= PCRE2_DOTALL;
  if (options.anchored) opts |= PCRE2_ANCHORED;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   opts, &err, &off, nullptr);
  if (!code) {
    throw Error("ValueError",
                "bad regular expression at offset " + std::to_string(off) + ": " + _message(err));
  }
  code_ = code;
  context_ = _context(bounded_by_subject_);
  // Without JIT (unsupported platform, no executable memory) the interpreter does the same work.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(_code(code_)); }

bool Regex::_match(std::string_view subject, size_t from, RegexGroups& groups,
                   unsigned options) const {
  if (&groups.re_ != this) throw Error("ValueError", "match groups made for another pattern");
  groups.subject_ = subject;
  groups.rc_ = PCRE2_ERROR_NOMATCH;
  if (from > subject.size()) return false;
  int rc =
      pcre2_match(_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                  options, _data(groups.data_), static_cast<pcre2_match_context*>(context_));
  if (rc > 0 || rc == PCRE2_ERROR_NOMATCH) {
    groups.rc_ = rc;
    return rc > 0;
  }
  // A limit reached (match, depth, heap, JIT stack) or no memory; 0 (no room for the groups)
  // cannot happen, the match data being made for the pattern.
  if (bounded_by_subject_) throw Error("RegexError", _message(rc));
  groups.rc_ = RegexGroups::LIMIT;
  return false;
}

bool Regex::match_at(std::string_view subject, size_t offset, RegexGroups& groups) const {
  return _match(subject, offset, groups, anchored_ ? 0 : PCRE2_ANCHORED);
}

bool Regex::search(std::string_view subject, size_t from, RegexGroups& groups) const {
  return _match(subject, from, groups, 0);
}

RegexGroups::RegexGroups(const Regex& re)
    : re_(re), data_(pcre2_match_data_create_from_pattern(_code(re.code_), nullptr)) {
  static_assert(std::is_same_v<PCRE2_SIZE, size_t> && PCRE2_UNSET == UNSET);
  if (!data_) throw std::bad_alloc();
  ov_ = pcre2_get_ovector_pointer(_data(data_));
}

RegexGroups::~RegexGroups() { pcre2_match_data_free(_data(data_)); }

bool Regex::Scanner::next(RegexMatch& m) {
  if (done_) return false;
  // NOTEMPTY: an empty match is never reported, so the engine goes on to a non-empty one.
  const Regex& re = groups_.re_;
  if (!re._match(s_, pos_, groups_, PCRE2_NOTEMPTY)) {
    done_ = true;
    return false;
  }
  m.start = groups_.ov_[0];
  m.end = groups_.ov_[1];
  if (re.bytes_) {
    m.cp_start = m.start;
    m.cp_end = m.end;
  } else {
    m.cp_start = cp_pos_ + _cps(s_, pos_, m.start);
    m.cp_end = m.cp_start + _cps(s_, m.start, m.end);
  }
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
