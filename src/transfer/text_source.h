// The page's text as a transfer reads it: in pieces, in order. The plug-in's text is one
// piece the page holds whole; the native host's arrives in pieces while the transfer runs.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

class TextSource {
  public:
    // The next piece, waiting for it to come; an empty piece when there are no more: the text
    // is complete, or it broke off (broken() tells). A piece stays valid until next() is
    // called again, or for the whole transfer when piecesStay().
    virtual std::string_view next() = 0;
    // True when the text will never be complete.
    virtual bool broken() const = 0;
    virtual bool piecesStay() const = 0;

  protected:
    ~TextSource() = default;
};

// A text that is all there, and stays where it is.
class WholeText final : public TextSource {
  public:
    WholeText(const char* text, std::size_t length) : text_(text, length) {}
    std::string_view next() override { return std::exchange(text_, {}); }
    bool broken() const override { return false; }
    bool piecesStay() const override { return true; }

  private:
    std::string_view text_;
};
