// The host's process on Windows: its standard streams are pipes from the browser, read and
// written through their handles, and a console's close asks it to end.
#include "platform/process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<void (*)()> stopAction{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (void (*stop)() = stopAction.exchange(nullptr))
            stop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows calls this on a thread of its own and ends the process as soon as it
        // returns from a close: it waits here while the stop runs and ends the process.
        if (void (*stop)() = stopAction.exchange(nullptr))
            stop();
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void prepareStandardStreams() {
    // The handles carry bytes as they are; the C runtime's streams would turn "\n" into
    // "\r\n" and stop reading at 0x1A unless they are binary too.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A write to a pipe whose reader went away fails on Windows: no signal to ignore.
}

FileHandle standardInput() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    return in && in != INVALID_HANDLE_VALUE ? reinterpret_cast<FileHandle>(in) : kNoFile;
}

FileHandle standardOutput() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out && out != INVALID_HANDLE_VALUE ? reinterpret_cast<FileHandle>(out) : kNoFile;
}

void onStopRequest(void (*stop)()) {
    stopAction.store(stop);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
