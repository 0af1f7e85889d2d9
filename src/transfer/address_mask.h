// How the log shows an image address that the HTTP layer does not read: any user name and
// password a browser would find in it hidden, for it may hold one whatever the page meant.
#pragma once

#include <cstddef>

// Writes address into out (size bytes, always zero-terminated, cut to fit) with everything
// between the start of what a browser takes as its authority and the authority's last '@'
// replaced by "***". The authority is what follows "scheme://"; for the web's schemes (http,
// https, ws, wss, ftp, file) also what follows the scheme after any run of '/' and '\' (none
// at all included, "http:user:pw@host"); and for an address without a scheme, which a page
// on the web resolves against its own, what follows "//" or "\\" in any mix. It ends at the
// first '/', '?' or '#', and for those schemes at a '\' too. Tabs and line ends, which
// browsers drop from an address, and blanks and control bytes before it, which they strip,
// count for nothing in finding it. An address without an '@' in its authority is copied
// unchanged.
void maskUnreadAddress(const char* address, char* out, std::size_t size);
