#pragma once

// What a peer's certificate says about it.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morla::tls {

// Whether `cert` names the IP address `address` (IPv4 or IPv6 text, brackets
// and an IPv4-mapped IPv6 form accepted) in a subject alternative name of type
// IP address. Common names are not looked at.
bool CertificateNamesAddress(X509* cert, std::string_view address);

// The IP addresses among the certificate's subject alternative names, as text.
std::vector<std::string> CertificateAddresses(X509* cert);

// The subject's common name, or empty.
std::string CommonName(X509* cert);

// The verified certificate of the peer of an established connection (null when
// it sent none); the caller owns the reference it gets.
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
X509Ptr PeerCertificate(SSL* ssl);

}  // namespace morla::tls
