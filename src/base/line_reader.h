// The one way the program reads a line typed by its user. Every question
// (shell prompt, approval box, plan question, undo, trust and voice
// questions) reads through it, so that no second buffer swallows lines that
// were typed ahead.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace kiv {

struct InputLine {
  enum class Status { line, end, error };
  Status status = Status::end;
  // The line without its line end; a last line without one counts as a line.
  std::string text;
  // errno of a failed read.
  int error = 0;

  bool is_line() const { return status == Status::line; }
};

// Reads one line from `in`. End of input with nothing read gives `end`; a
// read interrupted by a signal is retried; end of input is not latched, so
// the next call reads again (a terminal's Ctrl-D answers one question only).
// When `in` and stdout are terminals, a read ended by Ctrl-D ends the
// terminal's line, so that what follows starts at its beginning.
InputLine read_input_line(std::FILE* in);

// The same; when nothing waits to be read on `in`'s descriptor yet (the
// user has still to type), `while_idle` runs first: work that would
// otherwise delay what the user sees is done while they type. Input that is
// already there is read at once.
InputLine read_input_line(std::FILE* in, const std::function<void()>& while_idle);

// On a terminal, drops what was typed (or pasted) but not yet read, so that
// a question is answered only by what comes after it; nothing otherwise.
void discard_typed_ahead(std::FILE* in);

// A line for a question: the text read, the empty text at end of input,
// nothing on a read error.
std::optional<std::string> read_line(std::FILE* in);

}  // namespace kiv
