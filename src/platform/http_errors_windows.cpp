/*
 * Turns the error code of a failed WinHTTP call or report into libcurl's number for the log. A TLS
 * failure is settled first from its flags, because that one code covers both a refused certificate
 * and a failed handshake; other codes are looked up in a constant table, with a fallback for those
 * it does not list. Nothing here changes state.
 */
#include "platform/http_errors_windows.h"

#include <windows.h>

#include <winhttp.h>

#include "platform/http.h"

namespace {

// libcurl's numbers for what WinHTTP reports.
enum CurlCode : int32_t {
    // Time-out (28) and cancellation (42) are not in this list: the table takes them from http.h,
    // which the batch code uses too.
    kUnsupportedProtocol = 1,
    kMalformedAddress = 3,
    kCouldNotResolve = 6,
    kCouldNotConnect = 7,
    kWeirdServerReply = 8,
    kOutOfMemory = 27,
    kTlsConnectFailed = 35,
    kReceiveFailed = 56,
    kPeerNotVerified = 60,
};

struct ErrorPair {
    unsigned long winhttp;
    int32_t curl;
};

// Several WinHTTP codes share one number, so the mapping cannot be reversed. Each code appears
// once, so the order of the rows does not matter.
constexpr ErrorPair kErrors[] = {
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, kUnsupportedProtocol},
    {ERROR_WINHTTP_INVALID_URL, kMalformedAddress},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, kCouldNotResolve},
    {ERROR_WINHTTP_CANNOT_CONNECT, kCouldNotConnect},
    {ERROR_WINHTTP_TIMEOUT, kHttpTimedOut},
    {ERROR_WINHTTP_OPERATION_CANCELLED, kHttpStopped},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, kWeirdServerReply},
    {ERROR_WINHTTP_INVALID_HEADER, kWeirdServerReply},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, kWeirdServerReply},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, kWeirdServerReply},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, kWeirdServerReply},
    {ERROR_WINHTTP_CONNECTION_ERROR, kReceiveFailed},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, kReceiveFailed},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_INVALID_CA, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, kPeerNotVerified},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, kTlsConnectFailed},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, kTlsConnectFailed},
    {ERROR_NOT_ENOUGH_MEMORY, kOutOfMemory},
    {ERROR_OUTOFMEMORY, kOutOfMemory},
};

// The TLS failures that mean the server's certificate was not accepted, as opposed to a
// handshake that failed.
constexpr unsigned long kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

} // namespace

int32_t transferErrorFor(unsigned long error, unsigned long secureFlags) {
    // One certificate flag is enough, whatever else is set: INVALID_CA gives 60, while flags of 0
    // give 35.
    if (error == ERROR_WINHTTP_SECURE_FAILURE)
        return (secureFlags & kCertificateFlags) ? kPeerNotVerified : kTlsConnectFailed;
    for (const ErrorPair& pair : kErrors) {
        if (pair.winhttp == error)
            return pair.curl;
    }
    // Even an error of 0 ends here, so the result is never 0, libcurl's number for success.
    return kReceiveFailed;
}
