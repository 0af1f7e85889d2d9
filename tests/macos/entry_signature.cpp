// Compiled for macOS only: the plug-in's entry is the one-argument NP_Initialize that Safari
// and the other macOS browsers call, and its legacy entry main is there too.
#include <type_traits>

#include "shell/entry_points.h"

static_assert(std::is_same_v<decltype(&NP_Initialize), NPError (*)(NPNetscapeFuncs*)>,
              "macOS browsers call NP_Initialize with the browser's table alone");
