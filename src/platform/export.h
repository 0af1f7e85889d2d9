// Marks the few names that the plug-in module exports; everything else is built hidden.
#pragma once

#define NPQ_EXPORT __attribute__((visibility("default")))
