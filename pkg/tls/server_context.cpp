/*
 * Builds a server's TLS context from its files and replaces it when they change on disk.
 * ReloadingContext::Create records the files' stamps and builds the first context. Later checks
 * happen inside Current, at most once per interval, and a changed stamp leads to a rebuild through
 * MakeServerContext. A failed rebuild leaves the earlier context in use and is kept for LastError.
 * The mutex guards this state once the object is shared.
 */
#include "pkg/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/error.hpp>

namespace morla::tls {

namespace ssl = boost::asio::ssl;

namespace {

// Governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
constexpr const char* kSessionContext = "morla-ops";

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

Error FileError(const char* what, const std::string& file, const boost::system::error_code& ec) {
  return Error(ErrorKind::kInvalidInput,
               std::string("cannot load the ") + what + " " + file + ": " + ErrorText(ec));
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeServerContext(const ServerFiles& files) {
  Result<std::shared_ptr<ssl::context>> r;
  if (files.cert_file.empty() || files.key_file.empty()) {
    r.err = Error(ErrorKind::kInvalidInput, "TLS needs a certificate file and a key file");
    return r;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    ERR_clear_error();
    r.err = Error("cannot set the TLS cipher suites");
    return r;
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(files.cert_file, ec);
  if (ec) {
    r.err = FileError("certificate", files.cert_file, ec);
    return r;
  }
  // Loaded after the certificate, so that OpenSSL compares the two and a key that does not belong
  // to it fails here.
  ctx->use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) {
    r.err = FileError("private key", files.key_file, ec);
    return r;
  }
  // Without a client CA file, clients are not asked for a certificate.
  if (!files.client_ca_file.empty()) {
    ctx->load_verify_file(files.client_ca_file, ec);
    if (ec) {
      r.err = FileError("client CA file", files.client_ca_file, ec);
      return r;
    }
    // The CA's names go into the certificate request, so that a client with
    // several certificates picks one this server takes.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str())) {
      // The context takes ownership of `names`, so they are not freed here.
      SSL_CTX_set_client_CA_list(native, names);
    }
    // Verification does not depend on the list of names, so a failure to read them is dropped
    // instead of being left in the queue for a later call.
    ERR_clear_error();
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  // Sessions resumed from the server's cache need a context id when clients are verified.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(kSessionContext),
                                 sizeof "morla-ops" - 1);
  r.value = std::move(ctx);
  return r;
}

Result<std::shared_ptr<ReloadingContext>> ReloadingContext::Create(
    ServerFiles files, std::chrono::milliseconds check_interval) {
  Result<std::shared_ptr<ReloadingContext>> r;
  std::shared_ptr<ReloadingContext> holder(new ReloadingContext(std::move(files), check_interval));
  // Taken before the files are loaded: if one changes during the load, its stamp differs at the
  // next check and it is read again. The other order could miss that change.
  holder->stamps_ = holder->Look();
  auto made = MakeServerContext(holder->files_);
  if (made.err) {
    r.err = made.err;
    return r;
  }
  holder->current_ = std::move(made.value);
  holder->generation_ = 1;
  holder->next_check_ = std::chrono::steady_clock::now() + check_interval;
  r.value = std::move(holder);
  return r;
}

ReloadingContext::ReloadingContext(ServerFiles files, std::chrono::milliseconds check_interval)
    : files_(std::move(files)), check_interval_(check_interval) {}

ReloadingContext::Stamps ReloadingContext::Look() const {
  auto stamp = [](const std::string& path) {
    Stamp s;
    struct stat st {};
    // A path that is empty or cannot be examined gives the default stamp, so a file that vanishes
    // or appears counts as a change.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.size = static_cast<std::int64_t>(st.st_size);
    // Catches a file replaced by a rename even when size and modification time are the same.
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
  };
  return Stamps{stamp(files_.cert_file), stamp(files_.key_file), stamp(files_.client_ca_file)};
}

std::shared_ptr<ssl::context> ReloadingContext::Current() {
  const auto now = std::chrono::steady_clock::now();
  // Held through the rebuild too, so other callers wait for it and only one thread reloads.
  std::lock_guard lock(mu_);
  if (now < next_check_) return current_;
  // Moved on before the outcome is known, so a failing load is also retried no more than once per
  // interval.
  next_check_ = now + check_interval_;
  const Stamps seen = Look();
  if (seen == stamps_) return current_;
  auto made = MakeServerContext(files_);
  if (made.err) {
    // Tried again at the next check even if nothing changes in between: a file
    // may have been read while it was being written.
    last_error_ = made.err;
    return current_;
  }
  // Recorded only after a successful load; until then the stamps keep differing, which is what
  // brings about the retry.
  stamps_ = seen;
  // Holders of the previous shared_ptr keep their context alive until they release it.
  current_ = std::move(made.value);
  ++generation_;
  last_error_ = Error();
  return current_;
}

std::uint64_t ReloadingContext::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

Error ReloadingContext::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace morla::tls
