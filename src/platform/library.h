// Libraries loaded while the process runs, rather than linked.
#pragma once

// The library of that name, loaded (or found loaded) with its symbols kept to itself; null when
// it cannot be loaded. It stays loaded for the rest of the process.
void* loadLibrary(const char* name);
// The address of the named symbol in a loaded library, or null.
void* librarySymbol(void* library, const char* name);
