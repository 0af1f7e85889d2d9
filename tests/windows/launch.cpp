// Starts one command line exactly as given, with this program's standard streams, and ends
// with its exit code: how Chrome starts a native-messaging host on Windows
// (cmd.exe /d /s /c ""HOST" ORIGIN --parent-window=N"), which a command of this machine
// cannot reproduce under wine, since wine quotes every argument it is given.
//   npq-launch.exe COMMAND_LINE
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: npq-launch COMMAND_LINE\n");
        return 64;
    }
    // CreateProcessW may write to the command line it is given.
    std::vector<wchar_t> line(argv[1], argv[1] + std::wcslen(argv[1]) + 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "npq-launch: cannot start (error %lu)\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
