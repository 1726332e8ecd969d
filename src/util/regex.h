// The project's regular-expression engine: PCRE2 in UTF mode with Unicode character classes,
// JIT-compiled when the platform allows, with match limits so no pattern can run away.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

// One match: byte offsets into the subject and the same positions counted in code points.
struct RegexMatch {
  size_t start = 0, end = 0;        // bytes
  size_t cp_start = 0, cp_end = 0;  // code points
};

// A compiled pattern. Immutable after construction; one object may be used by many threads at
// once. Subjects may hold invalid UTF-8: invalid sequences never match and count one code point
// per lead byte.
class Regex {
 public:
  // Compiles with UTF and UCP (\d, \s, \w, \b and POSIX classes follow Unicode properties), plus
  // caseless matching when asked. Throws Error("ValueError", ...) when the pattern does not
  // compile, including when it is too large for the engine.
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Calls f(const RegexMatch&) for every non-empty, non-overlapping match from the left; f may
  // return false to stop early. Scanning resumes at the end of each match. Reaching the engine's
  // match or depth limit ends the scan quietly with the matches found so far.
  template <class F>
  void for_each(std::string_view subject, F&& f) const {
    Scanner s(*this, subject);
    RegexMatch m;
    while (s.next(m)) {
      if (!f(static_cast<const RegexMatch&>(m))) break;
    }
  }

  // All matches as for_each finds them.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

 private:
  class Scanner {
   public:
    Scanner(const Regex& re, std::string_view subject);
    ~Scanner();
    bool next(RegexMatch& m);

   private:
    const Regex& re_;
    std::string_view s_;
    void* data_;
    size_t pos_ = 0, cp_pos_ = 0;
    bool done_ = false;
  };
  int _match(std::string_view subject, size_t from, void* data, unsigned options) const;

  std::string pattern_;
  void* code_ = nullptr;
};

}  // namespace qlm
