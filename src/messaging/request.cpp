#include "messaging/request.h"

#include <new>

#include <simdjson.h>

struct RequestReader::Parser {
    // The DOM parser validates the whole message and picks the processor's fastest kernel.
    simdjson::dom::parser json;
};

RequestReader::RequestReader() : parser_(new (std::nothrow) Parser) {}

RequestReader::~RequestReader() {
    delete parser_;
}

namespace {

bool methodNamed(std::string_view name, Method& method) {
    if (name == "GetVersion")
        method = Method::GetVersion;
    else if (name == "IsDeviceAvailable")
        method = Method::IsDeviceAvailable;
    else if (name == "DownloadGeocache")
        method = Method::DownloadGeocache;
    else
        return false;
    return true;
}

} // namespace

RequestError RequestReader::read(const MessageBuffer& message, Request& request) {
    using namespace simdjson;
    request = Request{};
    if (!parser_)
        return {"no memory for the message", false};
    dom::element document;
    dom::object object;
    if (parser_->json.parse(message.data(), message.size(), false).get(document) ||
        document.get_object().get(object))
        return {"not a JSON object", false};
    if (object["id"].get_int64().get(request.id))
        return {"no integer id", false};

    std::string_view name;
    if (object["method"].get_string().get(name) || !methodNamed(name, request.method))
        return {"unknown method", true};
    simdjson_result<dom::element> field = object["text"];
    if (field.error() != NO_SUCH_FIELD) {
        request.hasText = !field.get_string().get(request.text);
        if (!request.hasText)
            return {"text is not a string", true};
    }
    field = object["more"];
    if (field.error() != NO_SUCH_FIELD && field.get_bool().get(request.more))
        return {"more is not true or false", true};
    field = object["args"];
    if (field.error() != NO_SUCH_FIELD) {
        dom::array args;
        if (field.get_array().get(args))
            return {"args is not an array", true};
        request.hasArgs = true;
        request.argCount = args.size();
        if (request.argCount > 0)
            request.firstArgIsString = !args.at(0).get_string().get(request.firstArg);
    }
    return {nullptr, true};
}
