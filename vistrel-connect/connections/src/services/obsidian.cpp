// The credential test of obsidian: the vault is a folder with ".obsidian" that takes a file; the
// result counts its top-level notes.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/service_tests.hpp"

namespace vistrel::connect::services {
namespace {

namespace fs = std::filesystem;

// Entries directly in the folder whose extension is exactly "md", of any kind; unreadable
// entries are skipped, an unlistable folder counts 0.
std::size_t count_notes(const fs::path& vault) {
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  if (ec) return 0;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".md") ++n;
  }
  return n;
}

// Writes `text` into a new or emptied file (removed again when the write fails); the errno of the
// first failing call, else 0.
int write_probe(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

}  // namespace

TestTask test_obsidian(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)secret_store;
  auto vault = required_credential(credentials, "vault_path");
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto local = [](std::string message) {
    return std::unexpected(integration_error(IntegrationErrorKind::local, std::move(message)));
  };
  struct stat st {};
  if (::stat(vault->c_str(), &st) != 0) co_return local(fmt::format("vault path does not exist: {}", *vault));
  if (!S_ISDIR(st.st_mode)) co_return local(fmt::format("vault path is not a directory: {}", *vault));
  const fs::path root(*vault);
  if (::stat((root / ".obsidian").c_str(), &st) != 0) {
    co_return local("no .obsidian folder found \u2014 are you sure this is an Obsidian vault?");
  }
  const fs::path probe = root / ".vistrel-test";
  if (int err = write_probe(probe, "test"); err != 0) {
    co_return local(fmt::format("vault is not writable: {}", std::strerror(err)));
  }
  ::unlink(probe.c_str());  // a probe left behind does no harm
  co_return fmt::format("vault found ({} top-level notes)", count_notes(root));
}

}  // namespace vistrel::connect::services
