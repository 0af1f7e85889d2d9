// The native host's process: its standard streams, on which the browser speaks to it, and the
// system's request that it end. One implementation per system.
#pragma once

#include "platform/files.h"

// Makes standard input and output carry bytes unchanged, the C runtime's streams too should
// anything use them (the host itself reads and writes their handles), and a write to a pipe
// whose reader went away an error rather than the end of the process.
void prepareStandardStreams();
FileHandle standardInput();
FileHandle standardOutput();

// Calls stop once, on a thread of its own, when the system asks the process to end (SIGTERM
// or SIGINT on POSIX; a console's close on Windows). stop should end what is under way soon
// and may end the process.
void onStopRequest(void (*stop)());
