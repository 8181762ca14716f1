/*
 * Reads a peer's identity from its X.509 certificate: the IP addresses it names and its common
 * name.
 */
#include "pkg/tls/peer.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace morla::tls {

bool CertificateNamesAddress(X509* cert, std::string_view address) {
  if (cert == nullptr) return false;
  std::string text(address);
  // "[::1]" becomes "::1", as make_address takes no brackets.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return X509_check_ip(cert, bytes.data(), bytes.size(), 0) == 1;
  }
  const auto bytes = ip.to_v6().to_bytes();
  return X509_check_ip(cert, bytes.data(), bytes.size(), 0) == 1;
}

std::vector<std::string> CertificateAddresses(X509* cert) {
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  // This is a decoded copy that the function owns. The entries point into it, so their text is
  // copied out before GENERAL_NAMES_free.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    char text[INET6_ADDRSTRLEN] = {};
    if (ip->length == 4) {
      ::inet_ntop(AF_INET, ip->data, text, sizeof text);
    } else if (ip->length == 16) {
      ::inet_ntop(AF_INET6, ip->data, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CommonName(X509* cert) {
  if (cert == nullptr) return "";
  char cn[256] = {};
  // The result is the length without the terminator, or negative when there is no common name; at
  // most 254 bytes are copied.
  const int n =
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn - 1);
  return n > 0 ? std::string(cn, static_cast<std::size_t>(n)) : std::string();
}

X509Ptr PeerCertificate(SSL* ssl) {
  if (ssl == nullptr) return nullptr;
  // The call adds a reference, so the certificate may outlive `ssl`.
  return X509Ptr(SSL_get1_peer_certificate(ssl));
}

}  // namespace morla::tls
