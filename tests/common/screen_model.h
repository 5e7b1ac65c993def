// A tiny terminal for the tests: enough of a VT100/xterm screen (cursor moves, erasing, the
// deferred wrap at the right margin) to tell what a user would see from the bytes the client
// writes to its terminal. Every other control sequence is read and ignored. A UTF-8 character
// takes one column when asked for (as on a UTF-8 terminal), each byte one column otherwise; a
// byte that is no part of a UTF-8 character takes a column of its own either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ScreenModel {
 public:
  ScreenModel(int rows, int columns)
      : columns_(columns), rows_(static_cast<std::size_t>(rows), blank()) {}

  // Whether the terminal draws UTF-8 characters (as one column each) from now on.
  void setUtf8(bool utf8) { utf8_ = utf8; }

  void feed(std::string_view bytes) {
    for (const char c : bytes) feedByte(static_cast<unsigned char>(c));
  }

  // Row `r` without its trailing blanks.
  [[nodiscard]] std::string row(int r) const { return text(rows_[static_cast<std::size_t>(r)]); }
  [[nodiscard]] int cursorColumn() const { return column_; }
  [[nodiscard]] std::string cursorLine() const { return row(row_); }
  // The row above the cursor's, or "" on the top row.
  [[nodiscard]] std::string lineAbove() const { return row_ > 0 ? row(row_ - 1) : ""; }

  // The rows that scrolled off the top, oldest first, without their trailing blanks.
  [[nodiscard]] const std::vector<std::string>& scrolledOff() const { return scrolledOff_; }

  // Every row, for failure messages.
  [[nodiscard]] std::string dump() const {
    std::string text;
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) text += "|" + row(r) + "\n";
    return text;
  }

 private:
  using Row = std::vector<std::string>;  // the bytes of the character in each column

  Row blank() const { return Row(static_cast<std::size_t>(columns_), " "); }
  static std::string text(const Row& row) {
    std::string joined;
    for (const auto& cell : row) joined += cell;
    return joined.substr(0, joined.find_last_not_of(' ') + 1);
  }
  int lastRow() const { return static_cast<int>(rows_.size()) - 1; }

  void feedByte(unsigned char c) {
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
        column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
        return;
      default:
        if (c >= 0x20 && c != 0x7F) put(static_cast<char>(c));
    }
  }

  void put(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (utf8_ && continuations_ > 0 && (byte & 0xC0) == 0x80) {
      --continuations_;
      lastCell_->push_back(c);  // the character's next byte, in the column it took
      return;
    }
    continuations_ = 0;
    if (utf8_ && byte >= 0xC2 && byte <= 0xF4) {
      continuations_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    }
    if (wrapPending_) {
      column_ = 0;
      lineFeed();
    }
    lastCell_ = &rows_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)];
    *lastCell_ = std::string(1, c);
    if (column_ == columns_ - 1) {
      wrapPending_ = true;
    } else {
      ++column_;
    }
  }

  void lineFeed() {
    wrapPending_ = false;
    if (row_ < lastRow()) {
      ++row_;
      return;
    }
    scrolledOff_.push_back(text(rows_.front()));
    rows_.erase(rows_.begin());
    rows_.push_back(blank());
    lastCell_ = nullptr;
    continuations_ = 0;
  }

  void escape(unsigned char c) {
    params_.clear();
    state_ = c == '[' ? State::csi : (c == '(' || c == ')') ? State::skipOne : State::text;
  }

  void csi(unsigned char c) {
    if (c < 0x40 || c > 0x7E) {  // parameter or intermediate byte
      params_ += static_cast<char>(c);
      return;
    }
    state_ = State::text;
    continuations_ = 0;
    if (!params_.empty() && (params_[0] == '?' || params_[0] == '>')) return;  // modes
    const int n = std::max(1, param(0));
    const auto count = static_cast<std::size_t>(n);
    Row& line = rows_[static_cast<std::size_t>(row_)];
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
        row_ = std::min(lastRow(), n - 1);
        column_ = std::min(columns_ - 1, std::max(1, param(1)) - 1);
        break;
      case 'K':
        if (param(0) == 0) std::fill(line.begin() + at, line.end(), " ");
        if (param(0) == 1) std::fill(line.begin(), line.begin() + at + 1, " ");
        if (param(0) == 2) line = blank();
        break;
      case 'J':
        std::fill(line.begin() + at, line.end(), " ");
        for (int r = row_ + 1; r <= lastRow(); ++r) rows_[static_cast<std::size_t>(r)] = blank();
        break;
      case 'P':
        line.erase(line.begin() + at, line.begin() + at + std::min(line.size() - at, count));
        line.resize(static_cast<std::size_t>(columns_), " ");
        break;
      case '@':
        line.insert(line.begin() + at, count, " ");
        line.resize(static_cast<std::size_t>(columns_));
        break;
      case 'X':
        std::fill(line.begin() + at, line.begin() + at + std::min(line.size() - at, count), " ");
        break;
      default:
        break;  // colours, modes, scrolling regions: nothing a test looks at
    }
  }

  // The i-th numeric parameter, 0 when absent.
  int param(std::size_t i) const {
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
  std::vector<Row> rows_;
  std::vector<std::string> scrolledOff_;
  bool utf8_ = false;
  int continuations_ = 0;            // bytes still to come of the character last drawn
  std::string* lastCell_ = nullptr;  // where that character is drawn
  int row_ = 0;
  int column_ = 0;
  bool wrapPending_ = false;
  State state_ = State::text;
  std::string params_;
};
