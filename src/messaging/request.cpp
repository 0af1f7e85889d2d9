#include "messaging/request.h"

#include <cstring>
#include <new>
#include <string_view>

#include <simdjson.h>

#include "fit/picture_fitting.h"

// The parser reads up to its padding past a message's end.
static_assert(kMessagePadding >= simdjson::SIMDJSON_PADDING);

struct RequestReader::Parser {
    // The text is read field by field and unescaped straight to where it goes. Before any
    // field is read the parser checks the whole message as UTF-8 and the nesting of its
    // brackets; the value of a field the host does not know is skipped, not checked.
    simdjson::ondemand::parser json;
};

RequestReader::RequestReader() : parser_(new (std::nothrow) Parser) {}

RequestReader::~RequestReader() = default;

namespace {

using simdjson::ondemand::json_type;

// What the fields said, before the checks decide in their order which error comes first.
struct Fields {
    bool id = false;
    bool idIsInteger = false;
    bool method = false;
    std::string_view methodName;
    bool text = false;
    bool textIsString = false;
    bool more = false;
    bool moreIsBool = false;
    bool args = false;
    bool argsIsArray = false;
    bool cancel = false;
    bool cancelIsBool = false;
    bool cancelled = false;
    bool replaceEarlier = false;
    bool replaceEarlierIsBool = false;
    bool olderThanDays = false;
    bool olderThanDaysIsCount = false;
    bool name = false;
    bool nameIsString = false;
    bool pictures = false;
    bool picturesIsChoice = false;
};

// The most days a RemoveFromUnit may look back: a century.
constexpr int64_t kMostDays = 36525;

// Reads one field's value into fields and request; false when the JSON is broken.
bool readField(std::string_view key, simdjson::ondemand::value value, Fields& fields,
               Request& request, RequestStrings& strings) {
    json_type type;
    if (value.type().get(type))
        return false;
    if (key == "id") {
        fields.id = true;
        fields.idIsInteger = type == json_type::number && !value.get_int64().get(request.id);
    } else if (key == "method") {
        fields.method = type == json_type::string;
        if (fields.method && value.get_string().get(fields.methodName))
            return false;
    } else if (key == "text") {
        fields.text = true;
        fields.textIsString = type == json_type::string;
        simdjson::ondemand::raw_json_string raw;
        if (fields.textIsString && value.get_raw_json_string().get(raw))
            return false;
        strings.text.at = fields.textIsString ? raw.raw() : nullptr;
    } else if (key == "more") {
        fields.more = true;
        fields.moreIsBool = type == json_type::boolean && !value.get_bool().get(request.more);
    } else if (key == "cancel") {
        fields.cancel = true;
        fields.cancelIsBool = type == json_type::boolean && !value.get_bool().get(fields.cancelled);
    } else if (key == "replace_earlier") {
        fields.replaceEarlier = true;
        fields.replaceEarlierIsBool =
            type == json_type::boolean && !value.get_bool().get(request.replaceEarlier);
    } else if (key == "older_than_days") {
        fields.olderThanDays = true;
        fields.olderThanDaysIsCount =
            type == json_type::number && !value.get_int64().get(request.olderThanDays) &&
            request.olderThanDays >= 0 && request.olderThanDays <= kMostDays;
    } else if (key == "name") {
        fields.name = true;
        fields.nameIsString = type == json_type::string;
        std::string_view name;
        if (fields.nameIsString && value.get_string().get(name))
            return false;
        // A name with a zero in it, or longer than any of ours, names none of ours.
        request.hasRemoveName = fields.nameIsString;
        if (fields.nameIsString && name.size() < Request::kRemoveNameSize &&
            name.find('\0') == std::string_view::npos)
            std::memcpy(request.removeName, name.data(), name.size());
    } else if (key == "pictures") {
        fields.pictures = true;
        uint64_t side = 0;
        fields.picturesIsChoice = type == json_type::number && !value.get_uint64().get(side) &&
                                  side <= UINT32_MAX &&
                                  isLongestSideChoice(static_cast<uint32_t>(side));
        request.pictures = fields.picturesIsChoice ? static_cast<uint32_t>(side) : 0;
    } else if (key == "args") {
        fields.args = true;
        fields.argsIsArray = type == json_type::array;
        if (!fields.argsIsArray)
            return true;
        simdjson::ondemand::array args;
        if (value.get_array().get(args))
            return false;
        request.argCount = 0;
        for (auto element : args) {
            simdjson::ondemand::value arg;
            if (element.get(arg))
                return false;
            if (request.argCount++ > 0)
                continue;
            json_type argType;
            if (arg.type().get(argType))
                return false;
            request.firstArgIsString = argType == json_type::string;
            simdjson::ondemand::raw_json_string raw;
            if (request.firstArgIsString && arg.get_raw_json_string().get(raw))
                return false;
            strings.firstArg.at = request.firstArgIsString ? raw.raw() : nullptr;
        }
    }
    return true;
}

// The message as a call, or why it is none: in this order.
RequestError check(const Fields& fields, Request& request) {
    if (!fields.idIsInteger)
        return {"no integer id", false};
    if (fields.cancel && !fields.cancelIsBool)
        return {"cancel is not true or false", true};
    if (fields.cancelled) {
        request.kind = Request::Kind::Cancel;
        return {nullptr, true};
    }
    if (fields.method && fields.methodName == "DescribeUnit") {
        request.kind = Request::Kind::DescribeUnit;
        return {nullptr, true};
    }
    if (fields.method && fields.methodName == "ListUnit") {
        request.kind = Request::Kind::ListUnit;
        return {nullptr, true};
    }
    if (fields.method && fields.methodName == "RemoveFromUnit") {
        request.kind = Request::Kind::RemoveFromUnit;
        if (fields.name && !fields.nameIsString)
            return {"name is not a string", true};
        if (fields.olderThanDays && !fields.olderThanDaysIsCount)
            return {"older_than_days is not a whole number of days from 0 to 36525", true};
        if (fields.name == fields.olderThanDays)
            return {"RemoveFromUnit takes either name or older_than_days", true};
        return {nullptr, true};
    }
    request.call = fields.method ? pageCallNamed(fields.methodName) : nullptr;
    if (!request.call)
        return {"unknown method", true};
    if (fields.text && !fields.textIsString)
        return {"text is not a string", true};
    request.hasText = fields.text;
    if (fields.more && !fields.moreIsBool)
        return {"more is not true or false", true};
    if (fields.args && !fields.argsIsArray)
        return {"args is not an array", true};
    request.hasArgs = fields.args;
    if (fields.replaceEarlier && !fields.replaceEarlierIsBool)
        return {"replace_earlier is not true or false", true};
    if (fields.pictures && !fields.picturesIsChoice)
        return {"pictures is not 0, 640, 1024 or 1600", true};
    return {nullptr, true};
}

} // namespace

RequestError RequestReader::read(const MessageBuffer& message, Request& request,
                                 RequestStrings& strings) {
    request = Request{};
    strings = RequestStrings{};
    if (!parser_)
        return {"no memory for the message", false};
    constexpr RequestError notAnObject{"not a JSON object", false};
    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    if (parser_->json.iterate(message.data(), message.size(), message.capacity()).get(document) ||
        document.get_object().get(object))
        return notAnObject;
    Fields fields;
    for (auto field : object) {
        std::string_view key;
        simdjson::ondemand::value value;
        if (field.unescaped_key().get(key) || field.value().get(value) ||
            !readField(key, value, fields, request, strings))
            return notAnObject;
    }
    // Past the object, the document has no place left: anything there is trailing.
    const char* trailing = nullptr;
    if (!document.current_location().get(trailing))
        return notAnObject;
    return check(fields, request);
}

bool RequestReader::unescape(RawString string, char* out, std::size_t& length) {
    // The parser finds the string's end at its closing quote; the bytes after the message
    // are padding, which the message's own closing quote always comes before.
    auto* to = reinterpret_cast<uint8_t*>(out);
    std::string_view text;
    const simdjson::ondemand::raw_json_string raw(reinterpret_cast<const uint8_t*>(string.at));
    if (!parser_ || parser_->json.unescape(raw, to).get(text))
        return false;
    length = text.size();
    return true;
}
