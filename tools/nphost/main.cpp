// nphost: loads a plug-in library the way a browser does, creates one instance and calls
// methods on its scriptable object, printing each Int32 answer on a line of its own.
//
//   nphost [OPTIONS] PLUGIN METHOD [ARG...] [+ METHOD [ARG...]]...
//
// An ARG is a string, or @FILE for a string holding the file's bytes, or int:N for an
// Int32; str:TEXT passes TEXT as a string even when it begins with @ or int:.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitLoad = 2;
constexpr int kExitCall = 3;

struct Call {
    std::string method;
    std::vector<std::string> args;
};

void usage(std::ostream& out) {
    out << "usage: nphost [OPTIONS] PLUGIN METHOD [ARG...] [+ METHOD [ARG...]]...\n"
           "  ARG: TEXT or str:TEXT (a string), @FILE (a string: the file's bytes),\n"
           "       int:N (an Int32)\n"
           "options:\n"
           "  --entry linux|macos|legacy  how to initialise the plug-in (default linux)\n"
           "  --user-agent TEXT           the browser's user agent\n"
           "  --no-user-agent             a browser that reports no user agent\n"
           "  --table-version N           the browser table's version (default 27)\n"
           "  --status                    print the plug-in's status text after each call\n"
           "                              (to standard error)\n"
           "  -h, --help                  this text\n"
           "Prints each Int32 answer on its own line. Exit status: 0 when every call\n"
           "succeeded, 2 when the plug-in cannot be loaded or made no object, 3 when a call\n"
           "failed, 64 for a wrong command line.\n";
}

// A file's bytes, mapped rather than copied: a GPX text may be large.
class MappedFile {
  public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (size_ > 0)
            munmap(data_, size_);
    }
    bool open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat info {};
        bool ok = fstat(fd, &info) == 0;
        size_ = ok ? static_cast<std::size_t>(info.st_size) : 0;
        if (size_ > 0) {
            data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            ok = data_ != MAP_FAILED;
            if (!ok)
                size_ = 0;
        }
        const int error = errno;
        close(fd);
        errno = error;
        return ok;
    }
    std::string_view bytes() const {
        return size_ ? std::string_view(static_cast<const char*>(data_), size_)
                     : std::string_view();
    }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Turns one command-line argument into a script value; its text lives in storage or file.
bool makeArgument(const std::string& word, std::string& storage, MappedFile& file, NPVariant& value,
                  std::string& error) {
    if (word.rfind("int:", 0) == 0) {
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(word.c_str() + 4, &end, 10);
        if (errno != 0 || end == word.c_str() + 4 || *end != '\0' || n < INT32_MIN ||
            n > INT32_MAX) {
            error = "not an Int32: " + word;
            return false;
        }
        value = nphost::int32Variant(static_cast<int32_t>(n));
        return true;
    }
    if (word.rfind('@', 0) == 0) {
        if (!file.open(word.substr(1))) {
            error = "cannot read " + word.substr(1) + ": " + std::strerror(errno);
            return false;
        }
        value = nphost::stringVariant(file.bytes());
        return true;
    }
    storage = word.rfind("str:", 0) == 0 ? word.substr(4) : word;
    value = nphost::stringVariant(storage);
    return true;
}

std::string describe(const NPVariant& v) {
    switch (v.type) {
    case NPVariantType_Int32:
        return std::to_string(v.value.intValue);
    case NPVariantType_Void:
        return "(no answer)";
    case NPVariantType_Null:
        return "(null)";
    case NPVariantType_Bool:
        return v.value.boolValue ? "(true)" : "(false)";
    case NPVariantType_Double:
        return "(" + std::to_string(v.value.doubleValue) + ")";
    case NPVariantType_String:
        return "(string)";
    case NPVariantType_Object:
        return "(object)";
    }
    return "(unknown)";
}

} // namespace

int main(int argc, char** argv) {
    nphost::HostOptions options;
    bool showStatus = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (option == "-h" || option == "--help") {
            usage(std::cout);
            return 0;
        } else if (option == "--entry") {
            const char* v = value();
            const std::string style = v ? v : "";
            if (style == "linux")
                options.entry = nphost::EntryStyle::Linux;
            else if (style == "macos")
                options.entry = nphost::EntryStyle::MacOS;
            else if (style == "legacy")
                options.entry = nphost::EntryStyle::Legacy;
            else {
                std::cerr << "nphost: --entry takes linux, macos or legacy\n";
                return kExitUsage;
            }
        } else if (option == "--user-agent") {
            const char* v = value();
            if (!v) {
                std::cerr << "nphost: --user-agent needs a text\n";
                return kExitUsage;
            }
            options.userAgent = v;
        } else if (option == "--no-user-agent") {
            options.userAgent.reset();
        } else if (option == "--table-version") {
            const char* v = value();
            char* end = nullptr;
            const long n = v ? std::strtol(v, &end, 10) : -1;
            if (!v || *end != '\0' || n < 0 || n > UINT16_MAX) {
                std::cerr << "nphost: --table-version needs a number from 0 to 65535\n";
                return kExitUsage;
            }
            options.tableVersion = static_cast<uint16_t>(n);
        } else if (option == "--status") {
            showStatus = true;
        } else if (option == "--") {
            ++i;
            break;
        } else {
            std::cerr << "nphost: unknown option " << option << "\n";
            usage(std::cerr);
            return kExitUsage;
        }
    }
    if (argc - i < 2) {
        usage(std::cerr);
        return kExitUsage;
    }
    const std::string pluginPath = argv[i++];
    std::vector<Call> calls(1);
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "+") == 0)
            calls.emplace_back();
        else if (calls.back().method.empty())
            calls.back().method = argv[i];
        else
            calls.back().args.emplace_back(argv[i]);
    }
    for (const Call& call : calls) {
        if (call.method.empty()) {
            std::cerr << "nphost: a '+' must be followed by a method name\n";
            return kExitUsage;
        }
    }

    std::string error;
    auto host = nphost::Host::load(pluginPath, options, error);
    if (!host) {
        std::cerr << "nphost: " << error << "\n";
        return kExitLoad;
    }
    NPError status = NPERR_NO_ERROR;
    NPP instance = host->newInstance(&status);
    if (status != NPERR_NO_ERROR) {
        std::cerr << "nphost: NPP_New answered error " << status << "\n";
        return kExitLoad;
    }
    NPObject* object = host->scriptableObject(instance, &status);
    if (!object) {
        std::cerr << "nphost: the plug-in made no scriptable object (NPP_GetValue answered "
                  << status << ")\n";
        return kExitLoad;
    }
    const auto* debugStatus = static_cast<const char*>(host->symbol("DEBUG_STATUS"));

    for (const Call& call : calls) {
        std::vector<std::string> storage(call.args.size());
        std::vector<MappedFile> files(call.args.size());
        std::vector<NPVariant> args(call.args.size());
        for (std::size_t a = 0; a < call.args.size(); ++a) {
            if (!makeArgument(call.args[a], storage[a], files[a], args[a], error)) {
                std::cerr << "nphost: " << error << "\n";
                return kExitUsage;
            }
        }
        NPVariant result = nphost::voidVariant();
        const bool ok = host->invoke(object, call.method, args, &result);
        if (showStatus && debugStatus)
            std::cerr << "status: " << debugStatus << "\n";
        if (!ok) {
            std::cerr << "nphost: " << call.method << ": the plug-in refused the call\n";
            return kExitCall;
        }
        std::cout << describe(result) << std::endl;
    }
    host->releaseObject(object);
    return 0;
}
