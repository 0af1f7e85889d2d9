/*
 * Writes two kinds of answer as JSON straight into the caller's buffer, allocating nothing. A
 * small writer appends pieces and remembers that one did not fit, so that calls can be chained and
 * checked once at the end. The listing goes file by file: one that does not fit whole is rolled
 * back, and the closing part goes into room set aside beforehand. Both functions return the length
 * written, with no terminating zero, or 0 when the answer could not be completed.
 */
#include "messaging/unit_answers.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// JSON into a buffer of a fixed size; once something does not fit, nothing more is taken.
class JsonOut {
  public:
    JsonOut(char* out, std::size_t size) : out_(out), size_(size) {}

    JsonOut& raw(std::string_view text) {
        // length_ never exceeds size_, so the subtraction cannot wrap. A piece goes in whole or
        // not at all.
        fits_ = fits_ && text.size() <= size_ - length_;
        if (fits_) {
            std::memcpy(out_ + length_, text.data(), text.size());
            length_ += text.size();
        }
        return *this;
    }
    template <typename Number> JsonOut& number(Number n) {
        // The digits count only once length_ moves past them, so a number cut off by the buffer's
        // end, or tried after an earlier piece failed, leaves the text as it was.
        const auto [end, error] = std::to_chars(out_ + length_, out_ + size_, n);
        fits_ = fits_ && error == std::errc();
        if (fits_)
            length_ = static_cast<std::size_t>(end - out_);
        return *this;
    }
    JsonOut& boolean(bool b) { return raw(b ? "true" : "false"); }
    // A string: the text's characters escaped where JSON needs it; a byte that starts no
    // UTF-8 character (a file name from an old FAT disk) becomes U+FFFD, so that the answer
    // stays UTF-8 that a browser reads.
    JsonOut& string(const char* text) {
        raw("\"");
        for (const char* at = text; *at && fits_;) {
            const auto c = static_cast<unsigned char>(*at);
            if (c == '"' || c == '\\') {
                const char escaped[] = {'\\', static_cast<char>(c)};
                raw(std::string_view(escaped, 2));
                ++at;
            } else if (c < 0x20 || c == 0x7f) {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                raw(std::string_view(escaped, sizeof escaped));
                ++at;
            } else if (c < 0x80) {
                raw(std::string_view(at, 1));
                ++at;
            } else {
                // A lone 0xe9 before a dot has no continuation byte, so n is 0: the replacement
                // goes out, one byte is skipped, and the dot is read afresh.
                const std::size_t n = utf8Length(at);
                raw(n ? std::string_view(at, n) : std::string_view("\xef\xbf\xbd"));
                at += n ? n : 1;
            }
        }
        return raw("\"");
    }
    bool fits() const { return fits_; }
    std::size_t length() const { return length_; }
    // Goes back to where the text was length bytes long, and takes more again.
    void backTo(std::size_t length) {
        // length must be one that length() gave earlier; the bytes after it are simply written
        // over.
        length_ = length;
        fits_ = true;
    }
    // Lets the text grow more bytes further into the buffer.
    void widen(std::size_t more) { size_ += more; }

  private:
    // The bytes of the well-formed UTF-8 character at at, or 0.
    static std::size_t utf8Length(const char* at) {
        const auto first = static_cast<unsigned char>(at[0]);
        const std::size_t n = first >= 0xf0 && first <= 0xf4  ? 4
                              : first >= 0xe0                 ? 3
                              : first >= 0xc2 && first < 0xe0 ? 2
                                                              : 0;
        uint32_t c = n == 2 ? first & 0x1fu : n == 3 ? first & 0x0fu : first & 0x07u;
        // The terminating zero is no continuation byte, so a character cut off by the end of the
        // text returns here before anything past it is read.
        for (std::size_t i = 1; i < n; ++i) {
            const auto next = static_cast<unsigned char>(at[i]);
            if ((next & 0xc0) != 0x80)
                return 0;
            // Six bits from each continuation byte: 0xc3 0xa9 starts as 3 and becomes 0xe9.
            c = (c << 6) | (next & 0x3fu);
        }
        // Refuses values written in more bytes than they need, and surrogates: 0xe0 0x80 0xaf
        // decodes to 0x2f, below 0x800, so it counts as no character.
        if ((n == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
            (n == 4 && (c < 0x10000 || c > 0x10ffff)))
            return 0;
        return n;
    }

    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
    bool fits_ = true;
};

// Checks nothing itself: after a piece that did not fit, the rest adds nothing, and the caller
// must look at fits() and roll the partial object back.
void writeFile(JsonOut& json, const GpxOnUnit& file) {
    json.raw("{\"name\":").string(file.name);
    json.raw(",\"ours\":").boolean(file.ours);
    json.raw(",\"whole\":").boolean(file.whole);
    json.raw(",\"written\":").number(file.modified);
    json.raw(",\"bytes\":").number(file.bytes);
    json.raw(",\"pictures\":").number(file.pictureCount);
    json.raw(",\"picture_bytes\":").number(file.pictureBytes);
    json.raw(",\"caches\":").number(file.caches);
    json.raw(",\"first\":[");
    for (std::size_t i = 0; i < file.labelCount; ++i) {
        json.raw(i ? ",{\"code\":" : "{\"code\":").string(file.labels[i].code);
        json.raw(",\"name\":").string(file.labels[i].name).raw("}");
    }
    json.raw("]}");
}

} // namespace

std::size_t writeListing(char* out, std::size_t size, int64_t id, const Unit* unit, bool roomKnown,
                         uint64_t freeBytes, uint64_t totalBytes, bool listed,
                         const UnitGeocaches& found) {
    // Room is kept for the end of the answer, which tells whether every file is in it.
    constexpr std::size_t kEndRoom = 64;
    // Also keeps the subtraction below from wrapping around.
    if (size < kEndRoom)
        return 0;
    JsonOut json(out, size - kEndRoom);
    json.raw("{\"id\":").number(id).raw(",\"result\":{\"attached\":").boolean(unit != nullptr);
    if (!unit) {
        // Without a unit the answer ends here, as in {"id":7,"result":{"attached":false}}.
        json.widen(kEndRoom);
        return json.raw("}}").fits() ? json.length() : 0;
    }
    json.raw(",\"touch\":").boolean(unit->touch);
    if (roomKnown)
        json.raw(",\"free_bytes\":").number(freeBytes).raw(",\"total_bytes\":").number(totalBytes);
    json.raw(",\"listed\":").boolean(listed).raw(",\"files\":[");
    // What comes before the files cannot be shortened, so there is no answer without it.
    if (!json.fits())
        return 0;
    std::size_t listedFiles = 0;
    for (const GpxOnUnit& file : found.files) {
        // Taken before the comma, so that rolling back a file removes its separator too and the
        // array stays valid.
        const std::size_t before = json.length();
        if (listedFiles > 0)
            json.raw(",");
        writeFile(json, file);
        if (!json.fits()) {
            json.backTo(before);
            // The first file that does not fit ends the list, even if a later one is small enough.
            break;
        }
        ++listedFiles;
    }
    // The files stopped at least kEndRoom bytes before the end of the buffer, and the longest
    // ending takes 20 bytes, so it fits even after a rollback.
    json.widen(kEndRoom);
    const bool every = listed && found.complete && listedFiles == found.files.size();
    json.raw("],\"complete\":").boolean(every);
    return json.raw("}}").fits() ? json.length() : 0;
}

std::size_t writeRemoval(char* out, std::size_t size, int64_t id, RemovalOutcome outcome,
                         const Removal& removal) {
    // Indexed by the value of RemovalOutcome, so the order must stay that of the enum.
    static constexpr const char* kOutcomes[] = {"done", "busy", "no-unit", "failed"};
    JsonOut json(out, size);
    json.raw("{\"id\":").number(id).raw(",\"result\":{\"outcome\":\"");
    json.raw(kOutcomes[static_cast<int>(outcome)]).raw("\"");
    // The counts go out only for a removal that was carried out; a busy answer is just
    // {"id":7,"result":{"outcome":"busy"}}.
    if (outcome == RemovalOutcome::Done) {
        json.raw(",\"removed\":").number(removal.gpxFiles);
        json.raw(",\"pictures\":").number(removal.pictures);
        json.raw(",\"refused\":").number(removal.refused);
        json.raw(",\"failed\":").number(removal.failed);
    }
    return json.raw("}}").fits() ? json.length() : 0;
}
