/*
 * Turns transport failures into the suite's error numbers and texts. error_from_curl maps a
 * CURLcode to an errc number and hands certificate verification failures to certificate_error,
 * which splits them further by OpenSSL's verification result. error_text gives each number its
 * sentence, and make_error bundles the number, its text and libcurl's detail into an Error.
 */
#include "platform/http_errors.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace platform::http {

std::string error_text(int code) {
  switch (code) {
    case errc::none: return {};
    case errc::out_of_memory: return "Not enough memory to complete the operation.";
    case errc::timeout: return "The request timed out.";
    case errc::internal_error: return "An internal error occurred in the network transport.";
    case errc::invalid_url: return "The server address or request path is not valid.";
    case errc::name_not_resolved: return "The server name could not be resolved.";
    case errc::login_failure: return "The login request was refused.";
    case errc::operation_cancelled: return "The operation was cancelled.";
    case errc::incorrect_handle_state:
      return "The request is not in the right state for this operation.";
    case errc::cannot_connect: return "Could not connect to the server.";
    case errc::connection_aborted: return "The connection to the server was broken off.";
    case errc::cert_date_invalid: return "The server's security certificate has expired or is not yet valid.";
    case errc::cert_name_invalid: return "The server's security certificate does not match the server name.";
    case errc::invalid_ca: return "The server's security certificate was issued by an untrusted authority.";
    case errc::cert_revocation_failed: return "The revocation status of the server's security certificate could not be checked.";
    case errc::invalid_server_response: return "The server sent an answer that is not valid.";
    case errc::invalid_header: return "A request header is not valid.";
    case errc::redirect_failed: return "The request was redirected and could not be followed.";
    case errc::security_channel_error: return "A secure connection to the server could not be established.";
    case errc::proxy_unreachable: return "The proxy server could not be reached.";
    case errc::invalid_certificate: return "The server's security certificate is not valid.";
    case errc::decoding_failed: return "The server's answer could not be decoded.";
    // A number outside errc still gets a text; for example, 12999 gives Network error 12999.
    default: return "Network error " + std::to_string(code) + ".";
  }
}

namespace {

// Any verification result not listed here becomes invalid_certificate, so it is still reported as
// a certificate problem.
int certificate_error(long verify) {
  switch (verify) {
    case X509_V_OK: return errc::cert_name_invalid;  // chain fine: libcurl's host check failed
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return errc::cert_date_invalid;
    // Every issuer and trust failure, self-signed ones included, shares invalid_ca; for example,
    // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT gives 12045.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return errc::invalid_ca;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return errc::cert_name_invalid;
    default: return errc::invalid_certificate;
  }
}

}  // namespace

// The switch casts the int back to CURLcode, and any code that no case names falls to
// internal_error.
int error_from_curl(int curl_code, long ssl_verify_result) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK: return errc::none;
    // We only ever build http(s) addresses: "unsupported protocol" means the answer was
    // not HTTP at all (libcurl refuses HTTP/0.9 this way).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return errc::invalid_server_response;
    case CURLE_URL_MALFORMAT: return errc::invalid_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errc::name_not_resolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
      return errc::cannot_connect;
    // CURLE_PROXY covers a failed proxy handshake, while a proxy name that fails to resolve is
    // mapped to name_not_resolved above.
    case CURLE_PROXY: return errc::proxy_unreachable;
    case CURLE_OPERATION_TIMEDOUT: return errc::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return errc::connection_aborted;
    // Failures raised through read or write callbacks count as cancellation rather than as
    // transport errors.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      return errc::operation_cancelled;
    case CURLE_OUT_OF_MEMORY: return errc::out_of_memory;
    case CURLE_LOGIN_DENIED: return errc::login_failure;
    case CURLE_TOO_MANY_REDIRECTS: return errc::redirect_failed;
    case CURLE_BAD_CONTENT_ENCODING: return errc::decoding_failed;
    // Only these two codes consult ssl_verify_result. For example, CURLE_PEER_FAILED_VERIFICATION
    // with X509_V_ERR_CERT_HAS_EXPIRED gives 12037, and with the default result 0 (X509_V_OK) it
    // gives cert_name_invalid, 12038.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return certificate_error(ssl_verify_result);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return errc::invalid_certificate;
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return errc::cert_revocation_failed;
    // Each remaining TLS setup or teardown failure listed here maps to security_channel_error.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return errc::security_channel_error;
    default: return errc::internal_error;
  }
}

// detail is moved in unchanged. Code 0 gives an Error with empty text that tests false.
Error make_error(int code, std::string detail) {
  return Error{code, error_text(code), std::move(detail)};
}

}  // namespace platform::http
