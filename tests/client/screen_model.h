// A tiny terminal for the tests: enough of a VT100/xterm screen (cursor moves, erasing, the
// deferred wrap at the right margin) to tell what a user would see from the bytes the client
// writes to its terminal. Every other control sequence is read and ignored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Keeps each row as a string of exactly columns_ characters and moves the cursor through a byte
// state machine. state_ and params_ persist between feed calls, so an escape sequence split over
// two writes is still read whole.
class ScreenModel {
 public:
  // rows_ is built with blank(), which reads columns_, so columns_ must stay declared before
  // rows_.
  ScreenModel(int rows, int columns)
      : columns_(columns), rows_(static_cast<std::size_t>(rows), blank()) {}

  void feed(std::string_view bytes) {
    // The unsigned cast keeps bytes from 0x80 up positive, so they are put as text like printable
    // ASCII.
    for (const char c : bytes) feedByte(static_cast<unsigned char>(c));
  }

  // Row `r` without its trailing blanks.
  [[nodiscard]] std::string row(int r) const {
    const std::string& text = rows_[static_cast<std::size_t>(r)];
    // An all-blank row gives npos, and npos + 1 wraps to 0, so the row comes back as "".
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  [[nodiscard]] int cursorRow() const { return row_; }
  [[nodiscard]] int cursorColumn() const { return column_; }
  [[nodiscard]] std::string cursorLine() const { return row(row_); }
  // The row above the cursor's, or "" on the top row.
  [[nodiscard]] std::string lineAbove() const { return row_ > 0 ? row(row_ - 1) : ""; }

  // Every row, for failure messages.
  [[nodiscard]] std::string dump() const {
    std::string text;
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) text += "|" + row(r) + "\n";
    return text;
  }

 private:
  std::string blank() const { return std::string(static_cast<std::size_t>(columns_), ' '); }
  int lastRow() const { return static_cast<int>(rows_.size()) - 1; }

  void feedByte(unsigned char c) {
    // Inside a sequence every byte, control bytes included, goes to its handler. skipOne drops the
    // single byte after ESC ( or ESC ).
    if (state_ == State::escape) return escape(c);
    if (state_ == State::csi) return csi(c);
    if (state_ == State::skipOne) {
      state_ = State::text;
      return;
    }
    switch (c) {
      case 0x1B:
        state_ = State::escape;
        return;
      case '\r':
        column_ = 0;
        wrapPending_ = false;
        return;
      case '\n':
        lineFeed();
        return;
      case '\b':
        if (column_ > 0) --column_;
        wrapPending_ = false;
        return;
      case '\t':
        // Moves to the next multiple of 8, kept inside the row: column 5 goes to 8, and column 77
        // of 80 goes to 79.
        column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
        return;
      default:
        if (c >= 0x20 && c != 0x7F) put(static_cast<char>(c));
    }
  }

  // Writing the last column leaves the cursor there with a wrap pending. Only the next printable
  // byte moves to column 0 of the next row, so text exactly a row wide does not yet scroll.
  void put(char c) {
    if (wrapPending_) {
      column_ = 0;
      lineFeed();
    }
    rows_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = c;
    if (column_ == columns_ - 1) {
      wrapPending_ = true;
    } else {
      ++column_;
    }
  }

  // At the bottom row it scrolls: the top row goes, a blank one is added, and row_ stays on the
  // last row. The column never changes here.
  void lineFeed() {
    wrapPending_ = false;
    if (row_ < lastRow()) {
      ++row_;
      return;
    }
    rows_.erase(rows_.begin());
    rows_.push_back(blank());
  }

  void escape(unsigned char c) {
    params_.clear();
    // Clearing here means every CSI starts with no parameters. Any other ESC pair is read and
    // ignored.
    state_ = c == '[' ? State::csi : (c == '(' || c == ')') ? State::skipOne : State::text;
  }

  void csi(unsigned char c) {
    if (c < 0x40 || c > 0x7E) {  // parameter or intermediate byte
      params_ += static_cast<char>(c);
      return;
    }
    state_ = State::text;
    if (!params_.empty() && (params_[0] == '?' || params_[0] == '>')) return;  // modes
    // An absent or zero count means 1, so ESC[C and ESC[0C both move one column.
    const int n = std::max(1, param(0));
    std::string& line = rows_[static_cast<std::size_t>(row_)];
    const auto at = static_cast<std::size_t>(column_);
    wrapPending_ = false;
    switch (c) {
      case 'A':
        row_ = std::max(0, row_ - n);
        break;
      case 'B':
        row_ = std::min(lastRow(), row_ + n);
        break;
      case 'C':
        column_ = std::min(columns_ - 1, column_ + n);
        break;
      case 'D':
        column_ = std::max(0, column_ - n);
        break;
      case 'G':
        column_ = std::min(columns_ - 1, n - 1);
        break;
      case 'H':
      case 'f':
        // ESC[3;10H puts the cursor on row 2, column 9, and ESC[H goes to the top-left corner.
        row_ = std::min(lastRow(), n - 1);
        column_ = std::min(columns_ - 1, std::max(1, param(1)) - 1);
        break;
      case 'K':
        // Uses the raw parameter, not n: 0 clears from the cursor to the end, 1 from the start
        // through the cursor, and 2 the whole row.
        if (param(0) == 0) line.replace(at, line.size() - at, line.size() - at, ' ');
        if (param(0) == 1) line.replace(0, at + 1, at + 1, ' ');
        if (param(0) == 2) line = blank();
        break;
      case 'J':
        // Clears from the cursor to the end of its row and every row below, whatever the
        // parameter.
        line.replace(at, line.size() - at, line.size() - at, ' ');
        for (int r = row_ + 1; r <= lastRow(); ++r) rows_[static_cast<std::size_t>(r)] = blank();
        break;
      case 'P':
        // Deletes up to n characters at the cursor, pulling the rest left, then pads the row back
        // to full width.
        line.erase(at, std::min(line.size() - at, static_cast<std::size_t>(n)));
        line.resize(static_cast<std::size_t>(columns_), ' ');
        break;
      case '@':
        line.insert(at, static_cast<std::size_t>(n), ' ');
        line.resize(static_cast<std::size_t>(columns_));
        break;
      case 'X':
        line.replace(at, std::min(line.size() - at, static_cast<std::size_t>(n)),
                     std::min(line.size() - at, static_cast<std::size_t>(n)), ' ');
        break;
      default:
        break;  // colours, modes, scrolling regions: nothing a test looks at
    }
  }

  // The i-th numeric parameter, 0 when absent.
  int param(std::size_t i) const {
    // Skips i semicolons and reads the digits after them: with "3;10", param(1) is 10 and param(2)
    // is 0.
    std::size_t start = 0;
    for (std::size_t k = 0; k < i; ++k) {
      start = params_.find(';', start);
      if (start == std::string::npos) return 0;
      ++start;
    }
    int value = 0;
    for (std::size_t k = start; k < params_.size() && params_[k] >= '0' && params_[k] <= '9'; ++k)
      value = value * 10 + (params_[k] - '0');
    return value;
  }

  enum class State { text, escape, csi, skipOne };

  int columns_;
  std::vector<std::string> rows_;
  int row_ = 0;
  int column_ = 0;
  // Set after a byte lands in the last column. It is cleared by CR, backspace, line feed and every
  // CSI final byte.
  bool wrapPending_ = false;
  State state_ = State::text;
  std::string params_;
};
