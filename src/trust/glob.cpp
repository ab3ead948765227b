/*
 * Compiles glob patterns (*, **, ?, [classes], {alternatives}, backslash escapes) into a Thompson
 * automaton and matches text against it. GlobBuilder decodes the pattern into code points, parses
 * it into Items, rewrites ** according to where it stands, records the trailing ASCII literal as a
 * suffix test, then emits states back to front into the GlobPattern it was handed. With at most 64
 * states it also precomputes split closures as bitmasks, so matches runs on 64-bit sets; otherwise
 * matches walks state lists with a generation mark. Either path costs time linear in the text.
 */
#include "trust/glob.h"

#include <utility>

#include "base/utf8.h"

namespace kiv {

// Parses a pattern into a small syntax tree and turns it into a Thompson
// automaton, so that matching is linear in the text whatever the pattern.
class GlobBuilder {
 public:
  explicit GlobBuilder(GlobPattern& out) : g_(out) {}

  bool build(std::string_view pattern) {
    for (size_t pos = 0; pos < pattern.size();) p_.push_back(utf8::decode(pattern, pos));
    size_t i = 0;
    std::vector<Item> seq;
    if (!parse_seq(i, 0, seq)) return false;
    // The whole pattern starts and ends at a component boundary.
    seq = fold_globstars(std::move(seq), true, true);
    for (size_t k = seq.size(); k-- > 0 && seq[k].kind == Item::Lit && seq[k].ch < 0x80;)
      g_.tail_.insert(g_.tail_.begin(), static_cast<char>(seq[k].ch));
    g_.states_.push_back({});  // index 0: the accepting state
    g_.start_ = emit(seq, 0);
    // Above 64 states closure_ stays empty, and matches falls back to the list simulation.
    if (g_.states_.size() <= 64) close_splits();
    return true;
  }

 private:
  // ch is used by Lit, cls indexes the pattern's classes_ for Class, and alts holds the branches
  // of Alt.
  struct Item {
    enum Kind { Lit, AnyChar, Star, DoubleStar, Class, Alt, AnyDirsPrefix, AnyDirsMiddle, AnyDirsSuffix };
    Kind kind = Lit;
    char32_t ch = 0;
    int cls = -1;
    std::vector<std::vector<Item>> alts;
  };

  static constexpr int kMaxBraceDepth = 64;

  // Inside braces a ',' or '}' ends the branch with i left on it; at top level they are literals.
  // Reaching the end while nested returns false, which rejects an unclosed alternation.
  bool parse_seq(size_t& i, int depth, std::vector<Item>& seq) {
    while (i < p_.size()) {
      char32_t c = p_[i];
      if (depth > 0 && (c == U',' || c == U'}')) return true;
      if (c == U'\\') {
        if (i + 1 >= p_.size()) return false;
        seq.push_back({Item::Lit, p_[i + 1], -1, {}});
        i += 2;
      } else if (c == U'*') {
        size_t j = i;
        while (j < p_.size() && p_[j] == U'*') ++j;
        // Two or more stars in a row form one DoubleStar, so "***" is one too.
        seq.push_back({j - i >= 2 ? Item::DoubleStar : Item::Star, 0, -1, {}});
        i = j;
      } else if (c == U'?') {
        seq.push_back({Item::AnyChar, 0, -1, {}});
        ++i;
      } else if (c == U'[') {
        if (!parse_class(i, seq)) return false;
      } else if (c == U'{') {
        // Nesting is bounded so that parsing stays within the stack.
        if (depth >= kMaxBraceDepth) return false;
        ++i;
        Item alt{Item::Alt, 0, -1, {}};
        for (;;) {
          std::vector<Item> branch;
          if (!parse_seq(i, depth + 1, branch)) return false;
          alt.alts.push_back(std::move(branch));
          if (i >= p_.size()) return false;  // unclosed alternation
          // Consumes the separator: '}' closes the alternation and ',' starts another branch, so
          // "{a,b}" has two branches.
          if (p_[i++] == U'}') break;
        }
        seq.push_back(std::move(alt));
      } else {
        seq.push_back({Item::Lit, c, -1, {}});
        ++i;
      }
    }
    return depth == 0;
  }

  // Inside a class a backslash takes the next character literally.
  bool class_char(size_t& j, char32_t& out) {
    if (j >= p_.size()) return false;
    if (p_[j] == U'\\' && j + 1 < p_.size()) {
      out = p_[j + 1];
      j += 2;
    } else {
      out = p_[j++];
    }
    return true;
  }

  bool parse_class(size_t& i, std::vector<Item>& seq) {
    GlobPattern::CharClass cls;
    size_t j = i + 1;
    // Only '!' negates; '^' is an ordinary member.
    if (j < p_.size() && p_[j] == U'!') {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    for (;;) {
      if (j >= p_.size()) return false;  // unclosed class
      // A ']' right after the opening (or after '!') is a member, so "[]a]" matches ']' or 'a'.
      if (p_[j] == U']' && !first) break;
      first = false;
      char32_t lo;
      if (!class_char(j, lo)) return false;
      char32_t hi = lo;
      // A '-' before ']' is literal, so "[a-]" matches 'a' or '-'; a reversed range such as
      // "[z-a]" rejects the pattern.
      if (j + 1 < p_.size() && p_[j] == U'-' && p_[j + 1] != U']') {
        ++j;
        if (!class_char(j, hi)) return false;
        if (hi < lo) return false;
      }
      cls.ranges.push_back({lo, hi});
    }
    i = j + 1;
    g_.classes_.push_back(std::move(cls));
    seq.push_back({Item::Class, 0, static_cast<int>(g_.classes_.size() - 1), {}});
    return true;
  }

  static bool is_slash(const Item& it) { return it.kind == Item::Lit && it.ch == U'/'; }

  // "**" standing as a whole path component matches zero or more whole
  // components; anywhere else it is the same as "*". `starts` and `ends`
  // tell whether the sequence begins and ends at a component boundary (the
  // whole pattern does; an alternative does when its braces stand there).
  std::vector<Item> fold_globstars(std::vector<Item> seq, bool starts, bool ends) {
    std::vector<Item> out;
    for (size_t k = 0; k < seq.size(); ++k) {
      Item& it = seq[k];
      if (it.kind == Item::Alt) {
        // A branch starts at a boundary when the braces open the sequence at one or follow a
        // slash, and ends at one when they close it at one or precede a slash.
        bool branch_starts = (starts && out.empty()) || (!out.empty() && is_slash(out.back()));
        bool branch_ends = (ends && k + 1 == seq.size()) || (k + 1 < seq.size() && is_slash(seq[k + 1]));
        for (auto& b : it.alts) b = fold_globstars(std::move(b), branch_starts, branch_ends);
        out.push_back(std::move(it));
        continue;
      }
      if (it.kind != Item::DoubleStar) {
        out.push_back(std::move(it));
        continue;
      }
      bool at_start = starts && out.empty();
      bool at_end = ends && k + 1 == seq.size();
      bool next_slash = k + 1 < seq.size() && is_slash(seq[k + 1]);
      bool prev_slash = !out.empty() && is_slash(out.back());
      bool prev_dirs = !out.empty() && (out.back().kind == Item::AnyDirsPrefix ||
                                        out.back().kind == Item::AnyDirsMiddle);
      if (prev_dirs && next_slash) {
        // After a prefix or middle item the DoubleStar is dropped along with its slash.
        ++k;  // "**/**/" is the same as "**/"
      } else if (at_start && next_slash) {
        out.push_back({Item::AnyDirsPrefix, 0, -1, {}});
        ++k;
      } else if (prev_slash && next_slash) {
        out.back() = {Item::AnyDirsMiddle, 0, -1, {}};
        ++k;
      } else if (prev_slash && at_end) {
        out.back() = {Item::AnyDirsSuffix, 0, -1, {}};
      } else {
        out.push_back({Item::Star, 0, -1, {}});
      }
    }
    return out;
  }

  int add(GlobPattern::State s) {
    g_.states_.push_back(s);
    return static_cast<int>(g_.states_.size() - 1);
  }
  int split(int a, int b) { return add({GlobPattern::State::Split, 0, -1, a, b}); }
  int chr(char32_t c, int next) { return add({GlobPattern::State::Char, c, -1, next, -1}); }
  // A split leads either to next or to an Any state that loops back, giving zero or more
  // characters, '/' included.
  int star(int next) {
    int s = split(-1, next);
    int any = add({GlobPattern::State::Any, 0, -1, s, -1});
    g_.states_[s].out = any;
    return s;
  }

  // Builds the states of `seq` back to front, each item leading to `next`.
  int emit(const std::vector<Item>& seq, int next) {
    // Back to front, so each item's successor already exists; the returned index is the sequence's
    // start.
    for (size_t k = seq.size(); k-- > 0;) {
      const Item& it = seq[k];
      switch (it.kind) {
        case Item::Lit: next = chr(it.ch, next); break;
        case Item::AnyChar: next = add({GlobPattern::State::Any, 0, -1, next, -1}); break;
        case Item::Class: next = add({GlobPattern::State::Class, 0, it.cls, next, -1}); break;
        case Item::Star:
        case Item::DoubleStar: next = star(next); break;
        case Item::AnyDirsPrefix:  // "" or "…/"
          next = split(star(chr(U'/', next)), next);
          break;
        case Item::AnyDirsMiddle:  // "/" or "/…/"
          next = chr(U'/', split(star(chr(U'/', next)), next));
          break;
        case Item::AnyDirsSuffix:  // "" or "/…"
          next = split(chr(U'/', star(next)), next);
          break;
        case Item::Alt: {
          std::vector<int> starts;
          for (const auto& b : it.alts) starts.push_back(emit(b, next));
          int cur = starts.back();
          // Every branch leads to the same next; chained splits join them, so three branches give
          // split(b0, split(b1, b2)).
          for (size_t a = starts.size() - 1; a-- > 0;) cur = split(starts[a], cur);
          next = cur;
          break;
        }
      }
    }
    return next;
  }

  // For each state, the bitmask of non-split states reachable through split edges alone; the
  // 64-state limit keeps every index within one bit of a uint64_t.
  void close_splits() {
    const auto& st = g_.states_;
    g_.closure_.assign(st.size(), 0);
    for (size_t s0 = 0; s0 < st.size(); ++s0) {
      uint64_t seen = 0, out = 0;
      std::vector<int> stack{static_cast<int>(s0)};
      while (!stack.empty()) {
        int s = stack.back();
        stack.pop_back();
        // A negative index is an edge left unset.
        if (s < 0 || (seen >> s & 1)) continue;
        seen |= uint64_t{1} << s;
        if (st[s].type == GlobPattern::State::Split) {
          stack.push_back(st[s].out1);
          stack.push_back(st[s].out);
        } else {
          out |= uint64_t{1} << s;
        }
      }
      g_.closure_[s0] = out;
      if (st[s0].type == GlobPattern::State::Match) g_.accepting_ |= uint64_t{1} << s0;
    }
  }

  GlobPattern& g_;
  std::vector<char32_t> p_;
};

bool GlobPattern::CharClass::contains(char32_t c) const {
  bool in = false;
  for (const auto& r : ranges) {
    if (c >= r.lo && c <= r.hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

// nullopt for an unclosed class or alternation, a trailing backslash, a reversed range or braces
// nested 64 deep.
std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.source_ = std::string(pattern);
  GlobBuilder b(g);
  if (!b.build(pattern)) return std::nullopt;
  return g;
}

bool GlobPattern::matches(std::string_view text) const {
  // The byte suffix test rejects early, before any simulation.
  if (text.size() < tail_.size() || text.substr(text.size() - tail_.size()) != tail_) return false;
  auto steps = [&](const State& st, char32_t c) {
    return (st.type == State::Char && st.ch == c) || st.type == State::Any ||
           (st.type == State::Class && classes_[st.cls].contains(c));
  };
  if (!closure_.empty()) {
    // The same simulation on sets of states held as bits.
    uint64_t cur = closure_[start_];
    for (size_t pos = 0; pos < text.size();) {
      char32_t c = utf8::decode(text, pos);
      uint64_t next = 0;
      // m &= m - 1 clears the lowest set bit each round, and ctz gives its state index.
      for (uint64_t m = cur; m; m &= m - 1) {
        const State& st = states_[static_cast<size_t>(__builtin_ctzll(m))];
        if (st.out >= 0 && steps(st, c)) next |= closure_[static_cast<size_t>(st.out)];
      }
      cur = next;
      // No live state means no suffix of the text can match.
      if (!cur) return false;
    }
    return (cur & accepting_) != 0;
  }
  // List simulation for more than 64 states; incrementing gen for each character invalidates all
  // marks without clearing the vector.
  std::vector<int> cur, next, stack;
  std::vector<size_t> mark(states_.size(), 0);
  size_t gen = 1;
  auto add = [&](std::vector<int>& list, int s0) {
    stack.push_back(s0);
    while (!stack.empty()) {
      int s = stack.back();
      stack.pop_back();
      if (s < 0 || mark[s] == gen) continue;
      mark[s] = gen;
      if (states_[s].type == State::Split) {
        stack.push_back(states_[s].out1);
        stack.push_back(states_[s].out);
      } else {
        list.push_back(s);
      }
    }
  };
  add(cur, start_);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::decode(text, pos);
    ++gen;
    next.clear();
    for (int s : cur) {
      if (steps(states_[s], c)) add(next, states_[s].out);
    }
    std::swap(cur, next);
    if (cur.empty()) return false;
  }
  // The text is accepted when a Match state is live after the last character.
  for (int s : cur)
    if (states_[s].type == State::Match) return true;
  return false;
}

}  // namespace kiv
