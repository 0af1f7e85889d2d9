// One HTTP GET whose response body is streamed into a local file.
#pragma once

#include <cstdio>
#include <memory>

#include "platform/http.h"

// Starts the GET of url into streamOut, which is null whenever the result is false (the
// address is not accepted or no request can be made). The caller owns the stream.
bool openWebStream(std::unique_ptr<HttpStream>& streamOut, const char* url);

// Fetches url into the file at path, which is created and must not exist yet; an existing
// file is never replaced. True when the whole body of a success answer, at least one byte,
// was stored; otherwise the file is removed again. Logs what it did; does not touch
// DEBUG_STATUS.
bool downloadFile(const char* url, const char* path);

// As downloadFile, into the file at path that the caller has just created and hands over
// open; it is closed before the call returns.
bool downloadToFile(const char* url, std::FILE* file, const char* path);
