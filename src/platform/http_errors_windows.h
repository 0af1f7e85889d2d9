// WinHTTP's errors as the numbers the log shows for a failed transfer, libcurl's on every
// system, so that one log reads the same wherever it was written.
#pragma once

#include <cstdint>

// libcurl's numbers for what no WinHTTP error names: the client could not be started, and a
// body ended before its announced length.
inline constexpr int32_t kTransferFailedInit = 2;
inline constexpr int32_t kTransferPartialFile = 18;

// The transfer library's number for a WinHTTP (or Windows) error code; secureFlags are the
// WINHTTP_CALLBACK_STATUS_FLAG_* bits that a TLS failure reported, 0 when none. An error
// without a closer match counts as a failure receiving data (56).
int32_t transferErrorFor(unsigned long error, unsigned long secureFlags);
