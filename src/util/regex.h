// The project's regular-expression engine: PCRE2 in UTF mode with Unicode character classes (or
// on raw bytes), JIT-compiled when the platform allows, with limits so no pattern can run away.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

// One match: byte offsets into the subject and the same positions counted in code points (in
// byte mode, every byte counts as one).
struct RegexMatch {
  size_t start = 0, end = 0;        // bytes
  size_t cp_start = 0, cp_end = 0;  // code points
};

// A byte range [start, end) of the subject.
struct RegexSpan {
  size_t start = 0, end = 0;
};

// How a pattern is compiled. The defaults are those of the two-argument constructor.
struct RegexOptions {
  bool caseless = false;
  bool dot_all = false;  // "." matches line breaks as well
  // Byte mode: no UTF, every byte is one character and any byte sequence is a valid subject;
  // "\p{...}" and the like see only ISO-8859-1 code points.
  bool bytes = false;
  // Every match starts exactly where the attempt starts: match_at runs the JIT code, and a scan
  // gives adjacent matches from offset 0 until the first position where none starts.
  bool anchored = false;
  // For the program's own patterns, whose cost grows with the subject alone (no nested repeats):
  // no step limit, and should the engine still give up (memory, JIT stack) the call throws
  // Error("RegexError", ...) instead of ending quietly, so no caller acts on a partial result.
  bool bounded_by_subject = false;
};

// How a scan ended: the subject was searched to its end, the callback stopped it, or the engine
// gave up at one of its limits (steps, depth, memory, JIT stack) with the matches found so far
// reported.
enum class ScanEnd { Finished, Stopped, Limit };

class Regex;

// Room for the groups of one match, reused from attempt to attempt so a loop over a subject
// allocates once. Made for one pattern; belongs to one thread at a time.
class RegexGroups {
 public:
  // Throws std::bad_alloc.
  explicit RegexGroups(const Regex& re);
  ~RegexGroups();
  RegexGroups(const RegexGroups&) = delete;
  RegexGroups& operator=(const RegexGroups&) = delete;

  // Byte offsets of group g (0 is the whole match) in the last successful attempt; nullopt when
  // the group took no part in it, the pattern has no such group, or the last attempt failed.
  std::optional<RegexSpan> span(size_t g) const {
    // The engine reports one more than the highest group set; groups below may still be unset.
    if (rc_ <= 0 || g >= static_cast<size_t>(rc_) || ov_[2 * g] == UNSET) return std::nullopt;
    return RegexSpan{ov_[2 * g], ov_[2 * g + 1]};
  }
  // The text of group g in that attempt's subject (a view valid while the subject lives), under
  // the same conditions.
  std::optional<std::string_view> group(size_t g) const {
    auto s = span(g);
    if (!s) return std::nullopt;
    return subject_.substr(s->start, s->end - s->start);
  }
  // True when the last attempt failed because the engine gave up at one of its limits.
  bool limit_hit() const { return rc_ == LIMIT; }

 private:
  friend class Regex;
  static constexpr int LIMIT = -1000;          // our marker, outside the engine's own codes
  static constexpr size_t UNSET = ~size_t{0};  // the engine's offset of an unset group
  const Regex& re_;
  void* data_;
  const size_t* ov_;  // the engine's offset pairs, inside data_
  std::string_view subject_;
  int rc_ = 0;  // the engine's result for the last attempt, or LIMIT
};

// A compiled pattern. Immutable after construction; one object may be used by many threads at
// once. In UTF mode subjects may hold invalid UTF-8: invalid sequences never match and count one
// code point per lead byte.
class Regex {
 public:
  // Compiles with UTF and UCP (\d, \s, \w, \b and POSIX classes follow Unicode properties), plus
  // caseless matching when asked. Throws Error("ValueError", ...) when the pattern does not
  // compile, including when it is too large for the engine.
  explicit Regex(std::string_view pattern, bool caseless = false);
  // The same with the options given; UCP goes with UTF and so is off in byte mode.
  Regex(std::string_view pattern, const RegexOptions& options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Calls f(const RegexMatch&) for every non-empty, non-overlapping match from the left; f may
  // return false to stop early. Scanning resumes at the end of each match. Reaching one of the
  // engine's limits ends the scan quietly with the matches found so far (ScanEnd::Limit); for a
  // pattern bounded by its subject it throws instead.
  template <class F>
  ScanEnd for_each(std::string_view subject, F&& f) const {
    Scanner s(*this, subject);
    RegexMatch m;
    while (s.next(m)) {
      if (!f(static_cast<const RegexMatch&>(m))) return ScanEnd::Stopped;
    }
    return s.limit_hit() ? ScanEnd::Limit : ScanEnd::Finished;
  }

  // All matches as for_each finds them.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // One attempt, the match (empty or not) starting at `offset` only, its groups left in `groups`,
  // which must have been made for this pattern (else Error("ValueError", ...)). False when none
  // starts there, or at one of the engine's limits (groups.limit_hit() tells which; a pattern
  // bounded by its subject throws instead). Patterns compiled without `anchored` take the
  // interpreter here, not the JIT code.
  bool match_at(std::string_view subject, size_t offset, RegexGroups& groups) const;

  // One attempt, the leftmost match (empty or not) starting at or after `from`; otherwise as
  // match_at.
  bool search(std::string_view subject, size_t from, RegexGroups& groups) const;

 private:
  friend class RegexGroups;
  class Scanner {
   public:
    Scanner(const Regex& re, std::string_view subject) : groups_(re), s_(subject) {}
    bool next(RegexMatch& m);
    bool limit_hit() const { return groups_.limit_hit(); }

   private:
    RegexGroups groups_;
    std::string_view s_;
    size_t pos_ = 0, cp_pos_ = 0;
    bool done_ = false;
  };
  // One engine call; records the outcome in `groups` and returns whether it matched. Throws
  // for a failure of a pattern bounded by its subject.
  bool _match(std::string_view subject, size_t from, RegexGroups& groups, unsigned options) const;

  std::string pattern_;
  void* code_ = nullptr;
  void* context_ = nullptr;  // its limits: one of two engine contexts that live for the process
  bool bytes_ = false, anchored_ = false, bounded_by_subject_ = false;
};

}  // namespace qlm
