// An HTTP layer without a network, for the writer's fuzz target: "http://stub/NAME" answers
// NAME as its body, "http://stub/fail..." breaks off after one block, anything else is not
// accepted. Everything the writer does around a fetch stays real.
#include <cstring>
#include <string>

#include "platform/http.h"

namespace {

class StubStream final : public HttpStream {
  public:
    StubStream(std::string body, bool fails) : body_(std::move(body)), fails_(fails) {}
    long read(char* buffer, std::size_t capacity) override {
        if (done_)
            return fails_ ? -1 : 0;
        done_ = true;
        const std::size_t n = std::min(capacity, body_.size());
        std::memcpy(buffer, body_.data(), n);
        return static_cast<long>(n);
    }
    HttpError error() const override { return {kHttpErrorTransfer, 56}; }

  private:
    std::string body_;
    bool fails_;
    bool done_ = false;
};

} // namespace

std::unique_ptr<HttpStream> openHttpGet(const char* url) {
    constexpr const char* kPrefix = "http://stub/";
    if (std::strncmp(url, kPrefix, std::strlen(kPrefix)) != 0)
        return nullptr;
    const std::string name = url + std::strlen(kPrefix);
    return std::make_unique<StubStream>(name, name.rfind("fail", 0) == 0);
}

void setHttpTimeouts(HttpTimeouts) {}
