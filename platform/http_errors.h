// Transport error numbers of the HTTP session.
//
// The suite reports transport failures with the numbering it has always used for them
// (the Windows Internet numbering), so error documents keep the same numbers for the same
// failures. This unit holds the numbers, their texts (our own wording) and the mapping
// from libcurl's result codes.
#pragma once

#include <string>

namespace platform::http {

// The numbers in use. Anything libcurl reports that has no better match is `internal_error`.
namespace errc {
inline constexpr int none = 0;
inline constexpr int out_of_memory = 8;
inline constexpr int timeout = 12002;
inline constexpr int internal_error = 12004;
inline constexpr int invalid_url = 12005;
inline constexpr int name_not_resolved = 12007;
inline constexpr int login_failure = 12015;
inline constexpr int operation_cancelled = 12017;
inline constexpr int incorrect_handle_state = 12019;  // a call out of order (API misuse)
inline constexpr int cannot_connect = 12029;
inline constexpr int connection_aborted = 12030;
inline constexpr int cert_date_invalid = 12037;
inline constexpr int cert_name_invalid = 12038;
inline constexpr int invalid_ca = 12045;
inline constexpr int cert_revocation_failed = 12057;
inline constexpr int invalid_server_response = 12152;
inline constexpr int invalid_header = 12153;
inline constexpr int redirect_failed = 12156;
inline constexpr int security_channel_error = 12157;
inline constexpr int proxy_unreachable = 12165;
inline constexpr int invalid_certificate = 12169;
inline constexpr int decoding_failed = 12175;
}  // namespace errc

// A transport failure: `code` 0 means none. `text` is the suite's text of the number;
// `detail` is libcurl's own explanation when there is one (may name a host or port,
// never a request target or credentials), for diagnostics only.
struct Error {
  int code = errc::none;
  std::string text;
  std::string detail;
  explicit operator bool() const { return code != errc::none; }
};

// The suite's text of an error number ("" for 0; a generic text for unknown numbers).
std::string error_text(int code);

// Error number for a libcurl result code (CURLcode as int). `ssl_verify_result` is
// CURLINFO_SSL_VERIFYRESULT (OpenSSL's X509 verification result), used to tell the
// certificate failures apart.
//
//   CURLcode                                   number
//   OK                                         0
//   UNSUPPORTED_PROTOCOL, WEIRD_SERVER_REPLY,
//     GOT_NOTHING, HTTP2, HTTP2_STREAM, HTTP3  12152 invalid server response
//   URL_MALFORMAT                              12005 invalid URL
//   COULDNT_RESOLVE_HOST, COULDNT_RESOLVE_PROXY 12007 name not resolved
//   COULDNT_CONNECT, INTERFACE_FAILED          12029 cannot connect
//   PROXY (proxy handshake)                    12165 proxy unreachable
//   OPERATION_TIMEDOUT                         12002 time-out
//   PARTIAL_FILE, SEND_ERROR, RECV_ERROR,
//     SEND_FAIL_REWIND                         12030 connection aborted
//   ABORTED_BY_CALLBACK, WRITE_ERROR, READ_ERROR 12017 cancelled (our callbacks fail only then)
//   OUT_OF_MEMORY                              8
//   LOGIN_DENIED                               12015 login failure
//   TOO_MANY_REDIRECTS                         12156 redirect failed
//   BAD_CONTENT_ENCODING                       12175 decoding failed
//   PEER_FAILED_VERIFICATION, SSL_ISSUER_ERROR by the verification result:
//     expired / not yet valid                  12037
//     unknown issuer / self-signed / untrusted 12045 invalid CA
//     result OK (host name did not match)      12038
//     other                                    12169 invalid certificate
//   SSL_PINNEDPUBKEYNOTMATCH                   12169
//   SSL_CRL_BADFILE, SSL_INVALIDCERTSTATUS     12057 revocation check failed
//   SSL_CONNECT_ERROR, SSL_CERTPROBLEM, SSL_CIPHER, SSL_CACERT_BADFILE,
//     SSL_ENGINE_*, SSL_SHUTDOWN_FAILED, USE_SSL_FAILED 12157 security channel error
//   anything else                              12004 internal error
int error_from_curl(int curl_code, long ssl_verify_result = 0);

// An Error with the number and its text.
Error make_error(int code, std::string detail = {});

}  // namespace platform::http
