#include "core/snippet.h"

#include <algorithm>
#include <cstring>

#include "core/blanks.h"
#include "query/query.h"

namespace qlm {

SnippetMaker::SnippetMaker(const FtsTokenizer& tokenizer, const std::string& fts,
                           SnippetStyle style)
    : tok_(tokenizer), style_(std::move(style)) {
  // Every occurrence of a phrase is a phrase of its own, as the engine numbers them.
  auto expr = FtsExpr::read(fts, /*merge_repeats=*/false);
  if (!expr) return;
  FtsTokens toks;
  for (const FtsItem& it : expr->phrase_items()) {
    Phrase p;
    tok_.tokens(it.text, toks, true);
    if (toks.empty()) return;  // the engine drops such phrases and renumbers the rest
    for (size_t k = 0; k < toks.size(); ++k) p.tokens.emplace_back(toks.text(k));
    p.prefix = it.prefix;
    phrases_.push_back(std::move(p));
  }
  nodes_ = expr->nodes();
  root_ = expr->root();
  ok_ = style_.tokens > 0 && _settled(root_, true);
}

// Which phrases the engine reports for a row follows from where its iterators stand, and those
// stand where the row's match put them only while every NOT lies on the path the match must
// take (under AND nodes and left sides of NOT). A NOT below an OR, or on the right of another
// NOT, can leave iterators where an earlier row left them; such expressions go to the engine.
bool SnippetMaker::_settled(int n, bool required) const {
  const Node& x = nodes_[n];
  switch (x.kind) {
    case Kind::phrase:
      return true;
    case Kind::and_:
      return std::all_of(x.kids.begin(), x.kids.end(),
                         [&](int k) { return _settled(k, required); });
    case Kind::or_:
      return std::all_of(x.kids.begin(), x.kids.end(), [&](int k) { return _settled(k, false); });
    case Kind::not_:
      return required && _settled(x.kids[0], true) && _settled(x.kids[1], false);
  }
  return false;
}

bool SnippetMaker::_present(int n, const std::vector<char>& has) const {
  const Node& x = nodes_[n];
  switch (x.kind) {
    case Kind::phrase:
      return has[x.phrase];
    case Kind::and_:
      return std::all_of(x.kids.begin(), x.kids.end(), [&](int k) { return _present(k, has); });
    case Kind::or_:
      return std::any_of(x.kids.begin(), x.kids.end(), [&](int k) { return _present(k, has); });
    case Kind::not_:
      return _present(x.kids[0], has) && !_present(x.kids[1], has);
  }
  return false;
}

// The engine reports a phrase's places in a row only when the phrase takes part in the row's
// match: every branch of a matching AND, the matching branches of an OR, the left side of a NOT.
void SnippetMaker::_report(int n, const std::vector<char>& has, std::vector<char>& shown) const {
  const Node& x = nodes_[n];
  switch (x.kind) {
    case Kind::phrase:
      shown[x.phrase] = 1;
      break;
    case Kind::and_:
      for (int k : x.kids) _report(k, has, shown);
      break;
    case Kind::or_:
      for (int k : x.kids) {
        if (_present(k, has)) _report(k, has, shown);
      }
      break;
    case Kind::not_:
      _report(x.kids[0], has, shown);
      break;
  }
}

namespace {

struct Inst {
  int off, phrase, size;
};

// Walks the phrase instances in order, joining those that overlap into one stretch.
struct Stretches {
  const std::vector<Inst>& inst;
  size_t i = 0;
  int start = -1, end = -1;
  void next() {
    start = end = -1;
    for (; i < inst.size(); ++i) {
      int e = inst[i].off + inst[i].size - 1;
      if (start < 0) {
        start = inst[i].off;
        end = e;
      } else if (inst[i].off <= end) {
        end = std::max(end, e);
      } else {
        break;
      }
    }
  }
};

// Most tokens differ from a phrase's token in their first byte: that is looked at before the rest.
bool _starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && (p.empty() || s[0] == p[0]) && s.compare(0, p.size(), p) == 0;
}

bool _equal(std::string_view s, std::string_view p) {
  return s.size() == p.size() && (p.empty() || s[0] == p[0]) && s == p;
}

}  // namespace

struct SnippetMaker::Scratch {
  std::vector<std::vector<int>> at;  // per phrase: the tokens where it begins
  std::vector<char> has, shown, seen;
  std::vector<Inst> inst;
};

SnippetMaker::~SnippetMaker() = default;

std::string SnippetMaker::make(std::string_view body) const {
  FtsTokens& toks = buf_;
  tok_.tokens(body, toks);
  const int T = static_cast<int>(toks.size());
  const int P = static_cast<int>(phrases_.size());
  const int N = style_.tokens;
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  Scratch& sc = *scratch_;

  // Where each phrase occurs.
  auto& at = sc.at;
  at.resize(static_cast<size_t>(P));
  for (auto& a : at) a.clear();
  auto& has = sc.has;
  auto& shown = sc.shown;
  has.assign(static_cast<size_t>(P), 0);
  shown.assign(static_cast<size_t>(P), 0);
  const char* folded = toks.buf.data();
  const FtsTokens::Span* spans = toks.spans.data();
  for (int p = 0; p < P; ++p) {
    const auto& ph = phrases_[p].tokens;
    int n = static_cast<int>(ph.size());
    if (n == 1 && !ph[0].empty()) {
      // A phrase of one word, the common case: its length and first byte are looked at first.
      const char* w = ph[0].data();
      const int len = static_cast<int>(ph[0].size());
      const char c0 = w[0];
      const bool prefix = phrases_[p].prefix;
      for (int i = 0; i < T; ++i) {
        const FtsTokens::Span& s = spans[i];
        if ((prefix ? s.len >= len : s.len == len) && folded[s.off] == c0 &&
            std::memcmp(folded + s.off, w, static_cast<size_t>(len)) == 0)
          at[p].push_back(i);
      }
      has[p] = !at[p].empty();
      continue;
    }
    for (int i = 0; i + n <= T; ++i) {
      bool ok = true;
      for (int k = 0; ok && k < n; ++k) {
        const FtsTokens::Span& s = spans[i + k];
        std::string_view text(folded + s.off, static_cast<size_t>(s.len));
        bool last_prefix = k == n - 1 && phrases_[p].prefix;
        ok = last_prefix ? _starts_with(text, ph[k]) : _equal(text, ph[k]);
      }
      if (ok) at[p].push_back(i);
    }
    has[p] = !at[p].empty();
  }
  if (_present(root_, has)) _report(root_, has, shown);
  auto& inst = sc.inst;
  inst.clear();
  for (int p = 0; p < P; ++p) {
    if (!shown[p]) continue;
    for (int off : at[p]) inst.push_back({off, p, static_cast<int>(phrases_[p].tokens.size())});
  }
  std::sort(inst.begin(), inst.end(), [](const Inst& a, const Inst& b) {
    return a.off != b.off ? a.off < b.off : a.phrase < b.phrase;
  });

  // First tokens of sentences: the first token, and any token preceded by blanks after "." or ":".
  auto sentence_start = [&](int t) {
    if (t == 0) return true;
    int i = toks.start(t) - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = body[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    return i != toks.start(t) - 1 && (c == '.' || c == ':');
  };
  // The last sentence start at or before an instance, asked in rising order of instances: only
  // the tokens after the previous instance are looked at, from the instance back.
  int asked = -1, found = 0;
  auto start_before = [&](int off) {
    for (int t = off; t > asked; --t) {
      if (sentence_start(t)) {
        found = t;
        break;
      }
    }
    asked = std::max(asked, off);
    return found;
  };

  // Score of the window of N tokens from `from`: 1000 per phrase seen, 1 per repeat.
  auto& seen = sc.seen;
  seen.assign(static_cast<size_t>(P), 0);
  auto score = [&](int from, int* adjusted) {
    std::fill(seen.begin(), seen.end(), 0);
    long long end = static_cast<long long>(from) + N;
    int total = 0, first_off = -1, last = 0;
    // Instances are in offset order, so those in the window are one run.
    auto lo = std::lower_bound(inst.begin(), inst.end(), from,
                               [](const Inst& x, int off) { return x.off < off; });
    for (auto x_it = lo; x_it != inst.end() && x_it->off < end; ++x_it) {
      const Inst& x = *x_it;
      total += seen[x.phrase] ? 1 : 1000;
      seen[x.phrase] = 1;
      if (first_off < 0) first_off = x.off;
      last = x.off + x.size;
    }
    if (adjusted) {
      long long adj = first_off - (N - (last - first_off)) / 2;
      if (adj + N > T) adj = T - N;
      if (adj < 0) adj = 0;
      *adjusted = static_cast<int>(adj);
    }
    return total;
  };
  int best = 0, best_start = 0;
  for (const Inst& x : inst) {
    int adj = 0;
    int s = score(x.off, &adj);
    if (s > best) best = s, best_start = adj;
    if (T > N) {
      // The last sentence start at or before the instance (the first token always is one).
      const int first = start_before(x.off);
      if (first < x.off) {
        s = score(first, nullptr) + (first == 0 ? 120 : 100);
        if (s > best) best = s, best_start = first;
      }
    }
  }

  // Copy the window, marking each stretch of phrase instances.
  const int range_start = best_start, range_end = best_start + N - 1;
  std::string out;
  if (best_start > 0) out += style_.ellipsis;
  Stretches it{inst};
  it.next();
  while (it.start >= 0 && it.start < best_start) it.next();
  int off = 0;
  bool open = false;
  auto copy = [&](int to) {
    if (to > off) out.append(body.substr(off, to - off));
  };
  for (int pos = range_start; pos < T && pos <= range_end; ++pos) {
    const int t_start = toks.start(pos), t_end = toks.end(pos);
    if (range_start && pos == range_start) off = t_start;
    if (open && (pos <= it.start || it.start < 0) && t_start > off) {
      out += style_.close;
      open = false;
    }
    if (pos == it.start && !open) {
      copy(t_start);
      out += style_.open;
      off = t_start;
      open = true;
    }
    if (pos == it.end) {
      if (!open) out += style_.open, open = true;
      copy(t_end);
      off = t_end;
      it.next();
    }
    if (pos == range_end) {
      if (open) {
        if (it.start >= 0 && pos >= it.start) {
          copy(t_end);
          off = t_end;
        }
        out += style_.close;
        open = false;
      }
      copy(t_end);
      off = t_end;
    }
  }
  if (open) out += style_.close;
  if (range_end >= T - 1)
    out.append(body.substr(std::min<size_t>(off, body.size())));
  else
    out += style_.ellipsis;
  return out;
}

std::string _clean_snip(std::string s) {
  _collapse_blanks_in_place(s);
  return s;
}

}  // namespace qlm
