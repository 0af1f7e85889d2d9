// The plug-in's face to a browser, through the built module and its published ABI: each
// test loads a private copy, so that its process-wide state starts as at browser start.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "unit_files.h"

using nphost::EntryStyle;
using nphost::Host;
using nphost::HostOptions;
using testing_support::logLines;

namespace {

// Drives the plug-in as a browser would and checks what passes between the two: the function
// tables, the instance callbacks, the scriptable object's class, the exported handlers and the log
// lines they leave. The usual path loads a host, makes an instance, asks it for its scriptable
// object and invokes a method, then compares the result slot, the host's call counters and the
// log. Slots are often filled beforehand with a recognisable value, so that both a write and its
// absence show. loadPlugin forces a private copy whatever the options say; a failed load is
// recorded without ending the test, and the null host is still returned.
std::unique_ptr<Host> loadPlugin(HostOptions options = {}) {
    options.privateCopy = true;
    std::string error;
    auto host = Host::load(NPQ_PLUGIN_PATH, options, error);
    EXPECT_TRUE(host) << error;
    return host;
}

HostOptions withTableVersion(uint16_t version) {
    HostOptions options;
    options.tableVersion = version;
    return options;
}

// The whole log of one object creation followed by one GetVersion call, in order. The method is
// asked about before it is invoked, and the handler's own line comes after the line of the
// dispatch.
const std::vector<std::string> kGetVersionLog = {"pluginAllocate", "pluginHasMethod - true",
                                                 "pluginInvoke", "ID_GET_VERSION_METHOD",
                                                 "getVersion - 258"};

TEST(EntryPoints, EveryWayOfLoadingAnswersGetVersion) {
    const std::pair<const char*, EntryStyle> styles[] = {
        {"NP_Initialize with both tables", EntryStyle::Linux},
        {"NP_Initialize, then NP_GetEntryPoints", EntryStyle::MacOS},
        {"the legacy main", EntryStyle::Legacy}};
    for (const auto& [name, style] : styles) {
        SCOPED_TRACE(name);
        HostOptions options;
        options.entry = style;
        auto host = loadPlugin(options);
        ASSERT_TRUE(host);
        const NPPluginFuncs& p = host->pluginFuncs();
        // These checks are the same for the three entry styles: however the table reaches the
        // plug-in, it must end up filled alike, with pointers to the exported NPP_ functions and
        // null for the callbacks the plug-in does not offer.
        EXPECT_EQ(p.size, sizeof(NPPluginFuncs));
        EXPECT_EQ(p.version, 11);
        EXPECT_EQ(p.newp, host->symbol("NPP_New"));
        EXPECT_EQ(p.setvalue, host->symbol("NPP_SetValue"));
        EXPECT_EQ(p.javaClass, nullptr);
        EXPECT_EQ(p.gotfocus, nullptr);

        // A filled table does not prove that the entry also took in the browser's functions, so a
        // real call is made through the object: the answer must be the integer 258 under each
        // style.
        NPObject* object = host->scriptableObject(host->newInstance());
        ASSERT_TRUE(object);
        NPVariant result = nphost::voidVariant();
        ASSERT_TRUE(host->invoke(object, "GetVersion", {}, &result));
        EXPECT_EQ(result.type, NPVariantType_Int32);
        EXPECT_EQ(result.value.intValue, 258);
    }
}

TEST(EntryPoints, LinuxBrowsersLearnTypeNameAndDescription) {
    auto host = loadPlugin();
    auto mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(host->symbol("NP_GetMIMEDescription"));
    auto getValue = reinterpret_cast<NP_GetValueFunc>(host->symbol("NP_GetValue"));
    // Both symbols are called below through these pointers, so a missing one has to end the test
    // here.
    ASSERT_TRUE(mime && getValue);
    // With a start position of 0, rfind can match only at index 0, which makes this a test for the
    // prefix: anything in front of the type gives npos instead of 0.
    EXPECT_EQ(std::string(mime()).rfind("application/x-quendral-geocache:", 0), 0u);
    const char* name = nullptr;
    const char* description = nullptr;
    EXPECT_EQ(getValue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
    // The text itself is left open, but a null pointer or an empty string fails.
    EXPECT_TRUE(name && *name);
    EXPECT_TRUE(description && *description);
}

TEST(EntryPoints, LegacyEntryCopiesScriptingFieldsOnlyAboveVersion13) {
    // The two versions on either side of the limit: 13 must leave the scripting fields null, 14
    // must copy them.
    for (const uint16_t version : {uint16_t{13}, uint16_t{14}}) {
        SCOPED_TRACE("a browser table of version " + std::to_string(version));
        HostOptions options = withTableVersion(version);
        options.entry = EntryStyle::Legacy;
        auto host = loadPlugin(options);
        ASSERT_TRUE(host);
        // The symbol is the address of a pointer variable, not of the table, hence the one
        // dereference to reach the table that the plug-in uses.
        const auto* copy = *static_cast<NPNetscapeFuncs**>(host->symbol("browser"));
        const NPNetscapeFuncs& ours = host->browserFuncs();
        // If both were the same table, the comparisons below would hold without anything having
        // been copied.
        ASSERT_NE(copy, &ours) << "the legacy entry keeps a private copy";
        EXPECT_EQ(copy->size, ours.size);
        EXPECT_EQ(copy->version, version);
        EXPECT_EQ(copy->uagent, ours.uagent);
        EXPECT_EQ(copy->memalloc, ours.memalloc);
        EXPECT_EQ(copy->getvalue, ours.getvalue);
        if (version == 13) {
            EXPECT_EQ(copy->getstringidentifiers, nullptr);
            EXPECT_EQ(copy->createobject, nullptr);
            EXPECT_EQ(copy->setexception, nullptr);
        } else {
            EXPECT_EQ(copy->getstringidentifiers, ours.getstringidentifiers);
            EXPECT_EQ(copy->createobject, ours.createobject);
            EXPECT_EQ(copy->setexception, ours.setexception);
        }
        // Nothing after the scripting fields is copied.
        EXPECT_EQ(copy->pushpopupsenabledstate, nullptr);
        EXPECT_EQ(copy->urlredirectresponse, nullptr);
    }
}

TEST(Instances, ObjectIsCreatedOnlyAboveTableVersion13) {
    auto old = loadPlugin(withTableVersion(13));
    // pdata starts with a marker instead of null, so that an untouched field can be told from one
    // set to null. The call succeeds all the same: with a version 13 table the instance exists,
    // only without an object.
    NPP_t instance{reinterpret_cast<void*>(0x1234), nullptr};
    EXPECT_EQ(old->pluginFuncs().newp(nullptr, &instance, 1, 0, nullptr, nullptr, nullptr),
              NPERR_NO_ERROR);
    EXPECT_EQ(instance.pdata, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(old->calls().createObject, 0);
    // The first host goes before the second is loaded, so the two are never alive together.
    old.reset();

    auto current = loadPlugin(withTableVersion(14));
    NPP_t fresh{};
    EXPECT_EQ(current->pluginFuncs().newp(nullptr, &fresh, 1, 0, nullptr, nullptr, nullptr),
              NPERR_NO_ERROR);
    EXPECT_EQ(current->calls().createObject, 1);
    ASSERT_NE(fresh.pdata, nullptr);
    // The one reference is that of the creation; newp itself adds none.
    EXPECT_EQ(static_cast<NPObject*>(fresh.pdata)->referenceCount, 1u);
}

TEST(Instances, GetValueHandsOutTheObjectOrNothing) {
    auto old = loadPlugin(withTableVersion(13));
    NPP instance = old->newInstance();
    // A non-null start value shows that getvalue really writes null when there is no object, while
    // still answering NPERR_NO_ERROR. A caller therefore has to check the pointer as well as the
    // error code.
    NPObject* object = reinterpret_cast<NPObject*>(0x1);
    EXPECT_EQ(old->pluginFuncs().getvalue(instance, NPPVpluginScriptableNPObject, &object),
              NPERR_NO_ERROR);
    EXPECT_EQ(object, nullptr);
    // Without an object there is nothing to retain, so the user agent that decides about retaining
    // is not asked for either.
    EXPECT_EQ(old->calls().userAgent, 0);
    EXPECT_EQ(old->calls().retainObject, 0);
    old.reset();

    auto host = loadPlugin();
    instance = host->newInstance();
    // The name is answered by the library-wide NP_GetValue but refused here, per instance. A
    // refusal must also leave the caller's slot alone, which the marker 0x77 shows.
    for (NPPVariable other : {NPPVpluginNameString, NPPVpluginNeedsXEmbed}) {
        void* untouched = reinterpret_cast<void*>(0x77);
        EXPECT_EQ(host->pluginFuncs().getvalue(instance, other, &untouched), NPERR_GENERIC_ERROR);
        EXPECT_EQ(untouched, reinterpret_cast<void*>(0x77));
    }
    EXPECT_EQ(host->pluginFuncs().setvalue(instance, NPNVWindowNPObject, nullptr),
              NPERR_GENERIC_ERROR);
}

TEST(Instances, RetainFollowsTheEngineBuildInTheUserAgent) {
    struct Case {
        std::optional<std::string> userAgent;
        // How many times one hand-out must retain the object: 0 or 1.
        int retains;
    };
    const std::string base = "Mozilla/5.0 (Macintosh; U; PPC Mac OS X; en)";
    // The number after " AppleWebKit/" decides: 419.3 reads as 419 and gives no retain, 420 and
    // 533.16 give one, so the limit lies at 420. Without a usable number the object is retained:
    // no user agent, another engine, the token without its leading blank, or text such as KHTML
    // where the digits should be.
    const Case cases[] = {
        {base + " AppleWebKit/419.3 (KHTML, like Gecko) Safari/419.3", 0},
        {base + " AppleWebKit/1 (KHTML)", 0},
        {base + " AppleWebKit/420 (KHTML, like Gecko) Safari/420", 1},
        {base + " AppleWebKit/533.16 (KHTML, like Gecko) Version/5.0 Safari/533.16", 1},
        {base + " AppleWebKit/ 300", 0}, // leading blanks are skipped, as atoi does
        {base + " AppleWebKit/-5", 1},   // negative: a very large unsigned build
        {std::nullopt, 1},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:52.0) Gecko/20100101 Firefox/52.0", 1},
        {"AppleWebKit/419.3 at the very start, without the blank", 1},
        {base + " AppleWebKit/KHTML", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userAgent.value_or("no user agent"));
        HostOptions options;
        options.userAgent = c.userAgent;
        auto host = loadPlugin(options);
        NPObject* object = host->scriptableObject(host->newInstance());
        ASSERT_TRUE(object);
        EXPECT_EQ(host->calls().retainObject, c.retains);
        // The creation's reference plus those of the hand-out: 1 for build 419, 2 for build 420.
        EXPECT_EQ(object->referenceCount, 1u + c.retains);
    }
}

TEST(Instances, EachHandOutRetainsOnceMore) {
    auto host = loadPlugin();
    NPP instance = host->newInstance();
    host->scriptableObject(instance);
    NPObject* object = host->scriptableObject(instance);
    // Retaining belongs to the hand-out and not to the object, so asking twice for the same
    // instance gives 1 + 2 = 3 references, and each caller has one of its own to release.
    EXPECT_EQ(host->calls().retainObject, 2);
    EXPECT_EQ(object->referenceCount, 3u);
}

// Of the callbacks with fixed answers, what a browser acts on: streams are taken only as
// files, and a saved-data pointer is left as the browser passed it.
TEST(Instances, CallbacksWithFixedAnswers) {
    auto host = loadPlugin();
    const NPPluginFuncs& p = host->pluginFuncs();
    NPP instance = host->newInstance();
    // Starts as another mode than the expected one, so that the change to NP_ASFILEONLY must come
    // from newstream.
    uint16_t type = NP_NORMAL;
    NPStream stream{};
    EXPECT_EQ(p.newstream(instance, nullptr, &stream, false, &type), NPERR_NO_ERROR);
    EXPECT_EQ(type, NP_ASFILEONLY);
    NPSavedData* saved = reinterpret_cast<NPSavedData*>(0x99);
    EXPECT_EQ(p.destroy(instance, &saved), NPERR_NO_ERROR);
    EXPECT_EQ(saved, reinterpret_cast<NPSavedData*>(0x99));
}

TEST(ScriptObject, KnowsExactlyItsThreeMethodsAndOneProperty) {
    auto host = loadPlugin();
    NPObject* object = host->scriptableObject(host->newInstance());
    // The class is called directly from here on, so the answers are those of the plug-in's own
    // functions, with no step of the host in between.
    NPClass* cls = object->_class;
    EXPECT_EQ(cls->structVersion, 3u);
    for (const char* method : {"GetVersion", "IsDeviceAvailable", "DownloadGeocache"})
        EXPECT_TRUE(cls->hasMethod(object, host->identifier(method))) << method;
    // Names match by exact spelling and case. debugStatus is refused because it is a property, and
    // the last name because it lacks a letter, although the exported handler is spelled that way.
    for (const char* other : {"getversion", "GETVERSION", "debugStatus", "IsDeviceAvailabe"})
        EXPECT_FALSE(cls->hasMethod(object, host->identifier(other))) << other;

    // The marker -1 must survive the refused calls below: a method or property that is turned down
    // may not write to the result slot.
    NPVariant result = nphost::int32Variant(-1);
    EXPECT_FALSE(cls->invoke(object, host->identifier("getversion"), nullptr, 0, &result));
    EXPECT_EQ(result.value.intValue, -1);
    EXPECT_FALSE(cls->invokeDefault(object, nullptr, 0, &result));

    EXPECT_TRUE(cls->hasProperty(object, host->identifier("debugStatus")));
    EXPECT_FALSE(cls->hasProperty(object, host->identifier("GetVersion")));
    // The property is announced by hasProperty, yet neither reading nor writing it succeeds.
    EXPECT_FALSE(cls->getProperty(object, host->identifier("debugStatus"), &result));
    NPVariant value = nphost::int32Variant(1);
    EXPECT_FALSE(cls->setProperty(object, host->identifier("debugStatus"), &value));
    EXPECT_EQ(result.value.intValue, -1);
}

TEST(ScriptObject, DispatchReachesEachHandler) {
    auto host = loadPlugin();
    NPObject* object = host->scriptableObject(host->newInstance());
    NPVariant result = nphost::voidVariant();
    ASSERT_TRUE(host->invoke(object, "IsDeviceAvailable", {}, &result));
    EXPECT_EQ(result.type, NPVariantType_Int32);
    EXPECT_EQ(result.value.intValue, 1) << "the sandbox of this test has no unit";
    // Cleared in between, because both handlers answer 1 here and a value left from the first call
    // would pass for the second's.
    result = nphost::voidVariant();
    ASSERT_TRUE(host->invoke(object, "DownloadGeocache", {}, &result));
    EXPECT_EQ(result.value.intValue, 1);
    EXPECT_EQ(logLines().back(), "Arguments error");
}

// What the caller passes as the arguments is read only by DownloadGeocache called with one
// argument: the other handlers, and DownloadGeocache with another count, answer from the count
// and the pointers alone, whatever the list pointer points to.
TEST(ExportedHandlers, ReadOnlyTheArgumentsTheyTake) {
    using Handler = bool (*)(const NPVariant*, uint32_t, NPVariant*);
    // An address that cannot be read, so a handler that looks at an argument crashes the test. It
    // is not null because the handlers also look at the pointer: getVersion with a count of 0
    // answers for this one but not for a null list.
    const auto* unreadable = reinterpret_cast<const NPVariant*>(0x10);
    struct Case {
        const char* handler;
        uint32_t count;
        // The handler's own return value, which is independent of the answer: downloadGeocache
        // returns false for a wrong count and still writes 1 to the result.
        bool returned;
        std::optional<int32_t> answer; // none: the result slot is left as it was
        const char* lastLine;          // the handler's last log line, or null for none
    };
    const Case cases[] = {
        {"getVersion", 7, false, std::nullopt, nullptr},
        {"getVersion", 0, true, 258, "getVersion - 258"},
        {"isDeviceAvailabe", 7, true, 1, "No DAT file!"},
        {"isDeviceAvailabe", 0, true, 1, "No DAT file!"},
        {"downloadGeocache", 7, false, 1, "Arguments error"},
        {"downloadGeocache", 0, false, 1, "Arguments error"},
    };
    auto host = loadPlugin();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " with a count of " + std::to_string(c.count));
        const auto handler = reinterpret_cast<Handler>(host->symbol(c.handler));
        ASSERT_TRUE(handler);
        // Emptied before each handler, so that lines found afterwards are its own; the case that
        // expects no line at all depends on this.
        testing_support::writeFile(testing_support::kLogPath, "");
        NPVariant result = nphost::voidVariant();
        EXPECT_EQ(handler(unreadable, c.count, &result), c.returned);
        if (c.answer) {
            EXPECT_EQ(result.type, NPVariantType_Int32);
            EXPECT_EQ(result.value.intValue, *c.answer);
        } else {
            EXPECT_EQ(result.type, NPVariantType_Void);
        }
        const std::vector<std::string> lines = logLines();
        if (c.lastLine) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.lastLine);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Only a string is a text: any other script value as the one argument is refused before
// the unit is looked for.
TEST(ScriptObject, DownloadGeocacheTakesOnlyAString) {
    auto host = loadPlugin();
    NPObject* object = host->scriptableObject(host->newInstance());
    NPVariant null = nphost::voidVariant();
    null.type = NPVariantType_Null;
    NPVariant boolean = nphost::voidVariant();
    boolean.type = NPVariantType_Bool;
    NPVariant number = nphost::voidVariant();
    number.type = NPVariantType_Double;
    number.value.doubleValue = 1.5;
    const std::pair<const char*, NPVariant> cases[] = {{"undefined", nphost::voidVariant()},
                                                       {"null", null},
                                                       {"a truth value", boolean},
                                                       {"an integer", nphost::int32Variant(3)},
                                                       {"a number", number}};
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        NPVariant result = nphost::voidVariant();
        ASSERT_TRUE(host->invoke(object, "DownloadGeocache", {value}, &result));
        EXPECT_EQ(result.type, NPVariantType_Int32);
        EXPECT_EQ(result.value.intValue, 1);
        EXPECT_EQ(logLines().back(), "Arguments error");
        // This symbol is the text itself, so it is read without the extra dereference that
        // "browser" needs. The status ends with an exclamation mark, the log line does not.
        EXPECT_EQ(std::string(static_cast<const char*>(host->symbol("DEBUG_STATUS"))),
                  "Arguments error!");
    }
}

TEST(ScriptObject, GetVersionAnswersOnlyACallWithoutArguments) {
    auto host = loadPlugin();
    NPObject* object = host->scriptableObject(host->newInstance());
    NPClass* cls = object->_class;
    const NPIdentifier id = host->identifier("GetVersion");
    NPVariant result = nphost::voidVariant();
    const NPVariant one = nphost::int32Variant(5);
    // The call counts as dispatched, so invoke returns true even though the handler declines and
    // leaves the result void. A caller can tell the refusal only by the result's type.
    EXPECT_TRUE(cls->invoke(object, id, &one, 1, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    // A count of 0 is not enough: with a null argument list the handler declines as well.
    EXPECT_TRUE(cls->invoke(object, id, nullptr, 0, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    // The search respects case, so the dispatch line ID_GET_VERSION_METHOD does not match; only
    // the handler's own line would.
    for (const std::string& line : logLines())
        EXPECT_EQ(line.find("getVersion"), std::string::npos);
}

TEST(ScriptObject, LogOfOneGetVersionCall) {
    auto host = loadPlugin();
    NPObject* object = host->scriptableObject(host->newInstance());
    NPVariant result;
    ASSERT_TRUE(host->invoke(object, "GetVersion", {}, &result));
    // The full list is compared, so an extra, missing or reordered line fails too.
    EXPECT_EQ(logLines(), kGetVersionLog);
}

TEST(ScriptObject, SecondObjectEmptiesTheLogAndKeepsTheIdentifiers) {
    auto host = loadPlugin();
    NPObject* first = host->scriptableObject(host->newInstance());
    // The identifiers are looked up in two calls when the first object is made. The count must
    // still be 2 after the second object, since the identifiers are kept for the loaded library
    // and not per object.
    EXPECT_EQ(host->calls().getStringIdentifiers, 2);
    NPVariant result;
    host->invoke(first, "GetVersion", {}, &result);
    NPObject* second = host->scriptableObject(host->newInstance());
    EXPECT_EQ(host->calls().getStringIdentifiers, 2);
    // Creating an object starts the log afresh: the lines of the first object's GetVersion call
    // are gone and only the new allocation remains.
    EXPECT_EQ(logLines(), std::vector<std::string>{"pluginAllocate"});
    // The first object must go on working after the second was made, as both rely on the same
    // identifiers.
    ASSERT_TRUE(host->invoke(first, "GetVersion", {}, &result));
    ASSERT_TRUE(host->invoke(second, "GetVersion", {}, &result));
    EXPECT_EQ(result.value.intValue, 258);

    // Two releases match the two references, one from the creation and one from the hand-out. The
    // second brings the count to zero and so reaches the plug-in's deallocation; the object must
    // not be used after it.
    host->releaseObject(second);
    host->releaseObject(second);
    EXPECT_EQ(logLines().back(), "pluginDeallocate");
}

} // namespace
