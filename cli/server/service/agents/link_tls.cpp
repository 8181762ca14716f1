/*
 * Decides whether an accepted connection may serve as an agent link, and limits how often refusals
 * are logged. AdmitTls creates a session, runs the handshake, then compares the peer's certificate
 * with its source address. A refusal at any step is reported to RefusalLog and returns the
 * Admission still at its defaults: no session, admitted false.
 */
#include "cli/server/service/agents/link_tls.h"

#include <utility>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/rpc/address.h"
#include "pkg/tls/peer.h"

namespace morla::agents {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

void RefusalLog::Report(const std::string& message) {
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // A zero window_ marks the first report. The window is fixed, not sliding: of 13 reports
    // within one second, 10 are logged and 3 counted, and the first report of a later window
    // carries "3 more refused".
    if (window_ == std::chrono::steady_clock::time_point{} ||
        now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= kRefusalRecordsPerSecond) {
      ++left_out_;
      return;
    }
    ++in_window_;
    left_out = left_out_;
    left_out_ = 0;
  }
  // Formatting and logging happen after the lock is released, so other reporters do not wait for
  // them.
  std::string text = message;
  if (left_out > 0) {
    text += logger::Sprintf(" (%d more refused since the last report)", left_out);
  }
  logger::Warn(text);
}

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  // Keeps the refusal message readable when the certificate lists no addresses.
  return out.empty() ? "none" : out;
}

}  // namespace

awaitable<Admission> AdmitTls(tcp::socket& socket, tcp::endpoint peer, const LinkTls& tls,
                              RefusalLog& refusals) {
  Admission admission;
  const std::string who = rpc::EndpointText(peer);
  // Held for the handshake: the session keeps its own reference to the context.
  std::shared_ptr<asio::ssl::context> ctx = tls.context->Current();
  auto session = rpc::NewLinkSsl(ctx->native_handle(), socket, rpc::TlsRole::kServer);
  if (session.err) {
    refusals.Report("Refused agent connection from " + who + ": " + session.err.Text());
    co_return admission;
  }
  SSL* ssl = session.value.get();
  boost::system::error_code ec = co_await rpc::TlsHandshake(socket, ssl, tls.handshake_timeout);
  if (ec) {
    refusals.Report("Refused agent connection from " + who +
                    ": TLS handshake failed: " + rpc::TlsErrorText(ec, ssl));
    co_return admission;
  }
  tls::X509Ptr cert = tls::PeerCertificate(ssl);
  if (!cert) {
    // The context requires a certificate; a session without one is refused all the same.
    refusals.Report("Refused agent connection from " + who + ": no client certificate");
    co_return admission;
  }
  const std::string address = rpc::AddressText(peer.address());
  // The address is checked before the option, so a matching certificate earns kAddress even when
  // allow_any_address is set.
  if (tls::CertificateNamesAddress(cert.get(), address)) {
    admission.trust = Trust::kAddress;
  } else if (tls.allow_any_address) {
    admission.trust = Trust::kAnyAddress;
  } else {
    refusals.Report("Refused agent connection from " + who + ": its certificate (CN \"" +
                    tls::CommonName(cert.get()) + "\", addresses " +
                    Joined(tls::CertificateAddresses(cert.get())) + ") does not name " + address);
    co_return admission;
  }
  // Reached only with trust set to kAddress or kAnyAddress; ownership of the session passes to the
  // caller here.
  admission.session = std::move(session.value);
  admission.admitted = true;
  co_return admission;
}

}  // namespace morla::agents
