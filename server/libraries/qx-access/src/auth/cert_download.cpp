/*
 * Answers with the bytes of cert.pem from the provided certificate folder. The handler checks that
 * the path exists, then hands the open and the read to the blocking pool and awaits the outcome.
 * Failures travel as CertDownloadError: NotFound from the check, Open or Read with the system's
 * error text from the pool.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/access/auth_services.hpp"
#include "qx/common/blocking.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

std::string CertDownloadError::message() const {
  switch (kind) {
  case Kind::NotFound: return "Certificate PEM file not found in server";
  case Kind::Open: return fmt::format("Error opening certificate PEM file: {}", cause);
  case Kind::Read: return fmt::format("Error reading certificate PEM file: {}", cause);
  }
  // Reached only by a kind without a case above, which yields an empty text.
  return {};
}

std::string CertDownloadError::debug() const {
  switch (kind) {
  case Kind::NotFound: return "NotFound";
  case Kind::Open: return fmt::format("Open({})", cause);
  case Kind::Read: return fmt::format("Read({})", cause);
  }
  return {};
}

namespace {

namespace asio = boost::asio;

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opens and reads the whole file; runs on the blocking pool.
Result<CertificateFile> read_certificate(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return fail(CertDownloadError{CertDownloadError::Kind::Open, os_error_text(errno)});
  CertificateFile out;
  char buffer[16384];
  std::size_t n = 0;
  // A count of 0 means end of file or a failure, and ferror tells them apart afterwards. A file of
  // 40000 bytes arrives as 16384, 16384 and 7232; an empty one succeeds with no bytes.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    out.bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  // Copied before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(file);
  if (failed)
    return fail(CertDownloadError{CertDownloadError::Kind::Read, os_error_text(error)});
  return out;
}

asio::awaitable<Result<CertificateFile>> cert_download(CertDownloadService::Ctx& ctx) {
  const std::filesystem::path path = ctx.provided<const CertificateFolder>().path / "cert.pem";
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A status that cannot be determined is NotFound too, its cause dropped. A file removed after
  // this check is answered as Open.
  if (error || !std::filesystem::exists(status))
    co_return fail(CertDownloadError{CertDownloadError::Kind::NotFound, {}});
  // The path is captured by value, so the work on the other thread owns its copy.
  auto work = [path] { return read_certificate(path); };
  auto reading = common::run_blocking(ctx.provided<asio::thread_pool>(), std::move(work));
  co_return co_await std::move(reading);
}

} // namespace

CertDownloadService cert_download_service(const AuthResources& r) {
  return CertDownloadService(r.certificate, r.blocking, cert_download);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::CertDownloadService);
