// Script values that the handlers store as their answers.
#pragma once

#include <cstdint>

#include "platform/npapi.h"

// Stores an Int32 script value.
inline void setInt32(NPVariant* v, int32_t n) {
    v->type = NPVariantType_Int32;
    v->value.intValue = n;
}
