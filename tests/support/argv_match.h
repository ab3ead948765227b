// Whether a program's argument vector is what a command segment's words
// become when the line runs.
#pragma once

#include <string>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv::test {

// Known words must be equal; a word only known at run time stands for any
// number of arguments. With `appended` (a command that find or xargs runs),
// "{}" stands for one argument and more arguments may follow the words.
inline bool argv_matches(const std::vector<sh::ShellWord>& words, const std::vector<std::string>& argv,
                         bool appended = false) {
  // ok[w][a]: words from w on can become argv from a on.
  const size_t nw = words.size(), na = argv.size();
  std::vector<std::vector<char>> ok(nw + 1, std::vector<char>(na + 1, 0));
  for (size_t a = 0; a <= na; ++a) ok[nw][a] = a == na || appended;
  for (size_t w = nw; w-- > 0;) {
    for (size_t a = na + 1; a-- > 0;) {
      const sh::ShellWord& word = words[w];
      bool m = false;
      if (!word.known) {
        m = ok[w + 1][a] || (a < na && ok[w][a + 1]);
      } else if (a < na) {
        bool same = argv[a] == word.text || (appended && word.text == "{}");
        m = same && ok[w + 1][a + 1];
      }
      ok[w][a] = m;
    }
  }
  return ok[0][0];
}

}  // namespace kiv::test
