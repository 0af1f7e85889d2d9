// Libraries loaded while the process runs, rather than linked.
#pragma once

// The library of that name, loaded (or found loaded) with its symbols kept to itself; null when
// it cannot be loaded. It stays loaded for the rest of the process.
void* loadLibrary(const char* name);
// The address of the named symbol in a loaded library, or null.
void* librarySymbol(void* library, const char* name);

// Points function at the named symbol of a loaded library; false when it has none.
template <typename F> bool bindSymbol(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(librarySymbol(library, name));
    return function != nullptr;
}
