// nphost: loads a plug-in library the way a browser does, creates one instance and calls
// methods on its scriptable object, printing each Int32 answer on a line of its own.
//
//   nphost [OPTIONS] PLUGIN METHOD [ARG...] [+ METHOD [ARG...]]...
//
// An ARG is a string, or @FILE for a string holding the file's bytes, or int:N for an
// Int32; str:TEXT passes TEXT as a string even when it begins with @ or int:. Every
// argument is prepared before the first call is made.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace {

// These exit statuses are also spelled out in usage(), so a change here needs one there.
// kExitAnswer is given only after all the calls have run; the other three end the run early.
constexpr int kExitUsage = 64;
constexpr int kExitAnswer = 1;
constexpr int kExitLoad = 2;
constexpr int kExitCall = 3;

// The stream is a parameter because -h prints this text as ordinary output and exits with 0, while
// an unknown option sends it to standard error.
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
           "  --check                     exit with 1 when an answer is not its method's\n"
           "                              success (258 for GetVersion, 0 for the others)\n"
           "  --peak-memory               print to standard error how much memory the calls\n"
           "                              took at their peak, beyond what the process held\n"
           "  -h, --help                  this text\n"
           "Prints each answer on its own line. Exit status: 0 when every call was made\n"
           "(whatever it answered, unless --check), 1 with --check when an answer was not a\n"
           "success, 2 when the plug-in cannot be loaded or made no object, 3 when the\n"
           "plug-in refused a call (an unknown method), 64 for a wrong command line or an\n"
           "argument that cannot be prepared (then no call is made).\n";
}

// A file's bytes, mapped rather than copied: a GPX text may be large.
class MappedFile {
  public:
    MappedFile() = default;
    // A copy would hold the same address, and both destructors would unmap it. Declaring these
    // also leaves the class without a move, which is why Call keeps its files behind unique_ptr.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (size_ > 0)
            munmap(data_, size_);
    }
    // The whole file is read in before the calls, as a page holds its text in memory.
    bool open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat info {};
        bool ok = fstat(fd, &info) == 0;
        size_ = ok ? static_cast<std::size_t>(info.st_size) : 0;
        // mmap rejects a length of zero, so an empty file gets no mapping and still counts as
        // opened; bytes() then gives an empty view.
        if (size_ > 0) {
            // MAP_POPULATE faults the pages in now, so reading the file is not counted among the
            // memory the calls take under --peak-memory.
            data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            ok = data_ != MAP_FAILED;
            if (!ok)
                size_ = 0;
        }
        // close() may change errno, so the value from fstat or mmap is kept across it. The mapping
        // itself stays valid after the descriptor is closed.
        const int error = errno;
        close(fd);
        errno = error;
        return ok;
    }
    // The view points into the mapping and is good only as long as this object lives.
    std::string_view bytes() const {
        return size_ ? std::string_view(static_cast<const char*>(data_), size_)
                     : std::string_view();
    }

  private:
    void* data_ = nullptr;
    // Above zero exactly while a mapping is held. After a failed mmap data_ is MAP_FAILED, so
    // size_, not data_, tells the destructor and bytes() whether there is anything to use.
    std::size_t size_ = 0;
};

// One method with its arguments. After preparation words, storage, files and args run in parallel:
// index a in each belongs to the same command-line word, though a given word fills at most one of
// storage[a] and files[a].
struct Call {
    std::string method;
    std::vector<std::string> words;
    // The prepared arguments; their texts live in storage and files.
    std::vector<std::string> storage;
    std::vector<std::unique_ptr<MappedFile>> files;
    std::vector<NPVariant> args;
};

// What each method of the plug-in answers when it did its job.
bool isSuccess(const std::string& method, const NPVariant& answer) {
    if (answer.type != NPVariantType_Int32)
        return false;
    if (method == "GetVersion")
        return answer.value.intValue == kPluginVersion;
    return answer.value.intValue == 0;
}

// Turns one command-line argument into a script value; its text lives in storage or file.
bool makeArgument(const std::string& word, std::string& storage, MappedFile& file, NPVariant& value,
                  std::string& error) {
    if (word.rfind("int:", 0) == 0) {
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(word.c_str() + 4, &end, 10);
        // The four tests catch a number too big for long, no digits at all ("int:"), trailing
        // characters ("int:12x"), and a number that fits a 64-bit long but not an Int32
        // ("int:2147483648").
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
    // Only one str: is stripped, and what follows is not looked at again: str:@notes gives the
    // text "@notes" and str:int:5 gives "int:5".
    storage = word.rfind("str:", 0) == 0 ? word.substr(4) : word;
    value = nphost::stringVariant(storage);
    return true;
}

// Only an Int32 is printed bare; every other type is put in parentheses, so a script reading the
// output can tell a double "(0.000000)" from the Int32 answer "0".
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
    // Reached when type holds a value that none of the cases names.
    return "(unknown)";
}

// The memory the process holds now, and at most since the last reset, in kilobytes.
bool residentMemory(long& currentKb, long& peakKb) {
    std::ifstream status("/proc/self/status");
    // -1 marks a figure not yet found, so the function returns false if the file cannot be opened
    // or lacks either line.
    currentKb = peakKb = -1;
    for (std::string line; std::getline(status, line);) {
        // Both labels are six characters long, hence the + 6. strtol skips the blanks after the
        // label and stops before the unit, so "VmRSS:   2048 kB" gives 2048.
        if (line.rfind("VmRSS:", 0) == 0)
            currentKb = std::strtol(line.c_str() + 6, nullptr, 10);
        else if (line.rfind("VmHWM:", 0) == 0)
            peakKb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return currentKb >= 0 && peakKb >= 0;
}

// Starts counting the peak from the memory held now.
bool resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes the kernel set VmHWM back to the present resident size.
    clear << "5";
    // The text sits in the stream's buffer until flushed, so a refused write would go unnoticed
    // without this.
    return static_cast<bool>(clear.flush());
}

} // namespace

// Works in strict order: options, splitting into calls, preparing arguments, loading the plug-in,
// then calling. Anything wrong on the command line is thus found before the plug-in is loaded.
int main(int argc, char** argv) {
    nphost::HostOptions options;
    bool showStatus = false;
    bool check = false;
    bool peakMemory = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        // Moves i on to the option's value, and the loop's own ++i then steps past it. With
        // --user-agent at 1, the value is read at 2 and the loop goes on at 3. A value may itself
        // begin with a dash.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (option == "-h" || option == "--help") {
            usage(std::cout);
            return 0;
        } else if (option == "--entry") {
            const char* v = value();
            // std::string must not be built from a null pointer; a missing value becomes a style
            // that matches nothing and ends in the error below.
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
            // Options apply in order, so of --user-agent and --no-user-agent the later one wins.
            options.userAgent.reset();
        } else if (option == "--table-version") {
            const char* v = value();
            char* end = nullptr;
            const long n = v ? std::strtol(v, &end, 10) : -1;
            // end is set only when there is a value, so !v has to be tested before *end is read.
            if (!v || *end != '\0' || n < 0 || n > UINT16_MAX) {
                std::cerr << "nphost: --table-version needs a number from 0 to 65535\n";
                return kExitUsage;
            }
            options.tableVersion = static_cast<uint16_t>(n);
        } else if (option == "--status") {
            showStatus = true;
        } else if (option == "--check") {
            check = true;
        } else if (option == "--peak-memory") {
            peakMemory = true;
        } else if (option == "--") {
            // break skips the loop's ++i, so the "--" is stepped over here. It allows a plug-in
            // path that begins with a dash.
            ++i;
            break;
        } else {
            std::cerr << "nphost: unknown option " << option << "\n";
            usage(std::cerr);
            return kExitUsage;
        }
    }
    if (i == argc) {
        std::cerr << "nphost: no plug-in given: name the plug-in library, then a method "
                     "(nphost --help tells more)\n";
        return kExitUsage;
    }
    const std::string pluginPath = argv[i++];
    if (i == argc) {
        std::cerr << "nphost: no method given: name one after the plug-in (GetVersion, "
                     "IsDeviceAvailable or DownloadGeocache)\n";
        return kExitUsage;
    }
    // Starts with one empty call so that back() is valid from the first word. "GetVersion +
    // DownloadGeocache @a.gpx int:1" becomes two calls, the first without words and the second
    // with two. A lone + always separates; str:+ passes it as text.
    std::vector<Call> calls(1);
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "+") == 0)
            calls.emplace_back();
        else if (calls.back().method.empty())
            calls.back().method = argv[i];
        else
            calls.back().words.emplace_back(argv[i]);
    }
    std::string error;
    for (Call& call : calls) {
        // True for a + at the start or end of the list, or two in a row.
        if (call.method.empty()) {
            std::cerr << "nphost: a '+' must be followed by a method name\n";
            return kExitUsage;
        }
        // Every argument is ready before the first call: a file that cannot be read must not
        // stop the run after some calls were made.
        const std::size_t n = call.words.size();
        // Sized in full beforehand, so the strings do not move while arguments that refer to their
        // text are being made.
        call.storage.resize(n);
        call.args.resize(n);
        for (std::size_t a = 0; a < n; ++a) {
            // Every word gets one, file or not, to keep files[a] in step with words[a].
            call.files.push_back(std::make_unique<MappedFile>());
            if (!makeArgument(call.words[a], call.storage[a], *call.files[a], call.args[a],
                              error)) {
                std::cerr << "nphost: " << error << "\n";
                return kExitUsage;
            }
        }
    }

    // Declared after calls, so it is destroyed first and the argument texts outlive the host.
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
    // The object decides, not status, which only goes into the message.
    if (!object) {
        std::cerr << "nphost: the plug-in made no scriptable object (NPP_GetValue answered "
                  << status << ")\n";
        return kExitLoad;
    }
    // Looked up once but read again after each call, so --status shows the text as it stands then.
    // If it is null, --status prints nothing.
    const auto* debugStatus = static_cast<const char*>(host->symbol("DEBUG_STATUS"));

    long before = 0;
    long peak = 0;
    // The reset must come before the reading. By now the plug-in is loaded and the arguments are
    // mapped, so both belong to the baseline; the peak read here is overwritten after the calls.
    if (peakMemory && (!resetPeakMemory() || !residentMemory(before, peak))) {
        std::cerr << "nphost: --peak-memory: cannot read this process's memory\n";
        return kExitUsage;
    }
    bool allSucceeded = true;
    for (const Call& call : calls) {
        NPVariant result = nphost::voidVariant();
        const bool ok = host->invoke(object, call.method, call.args, &result);
        // Comes before the test of ok, so a refused call shows its status text too.
        if (showStatus && debugStatus)
            std::cerr << "status: " << debugStatus << "\n";
        if (!ok) {
            std::cerr << "nphost: " << call.method << ": the plug-in refused the call\n";
            return kExitCall;
        }
        // endl flushes each answer, so those already given are not lost if the plug-in crashes in
        // a later call.
        std::cout << describe(result) << std::endl;
        // One failure keeps this false for good, but the remaining calls are still made and
        // printed.
        allSucceeded = allSucceeded && isSuccess(call.method, result);
    }
    long now = 0;
    // With 20480 KB held before and a peak of 51200 KB, this prints 30720. A failed reading only
    // drops the line and leaves the exit status alone.
    if (peakMemory && residentMemory(now, peak))
        std::cerr << "peak memory: " << peak - before << " KB\n";
    host->releaseObject(object);
    return check && !allSucceeded ? kExitAnswer : 0;
}
