// test-certs: the suites' throw-away CA and a leaf for servers that are not FakeUpstream (the SMTP
// fixture), written as ca.pem, cert.pem and key.pem (0600) into a folder.
//   test-certs --dir build/fixtures/smtp [--host mail.test]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include "test_ca.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Writes a test CA and a leaf certificate for localhost, 127.0.0.1 and the given hosts"};
  std::string dir;
  std::vector<std::string> hosts;
  app.add_option("--dir", dir, "Folder to write ca.pem, cert.pem and key.pem into")->required();
  app.add_option("--host", hosts, "Another name the leaf covers (repeatable)");
  CLI11_PARSE(app, argc, argv);
  auto certs = vistrel::connect::testing::make_test_certificates(hosts);
  if (!certs) {
    std::fprintf(stderr, "test-certs: %s\n", certs.error().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto write = [&](const char* name, const std::string& text) {
    auto path = std::filesystem::path(dir) / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(path.c_str(), 0600);
    return static_cast<bool>(out);
  };
  if (!write("ca.pem", certs->ca_pem) || !write("cert.pem", certs->leaf_pem) ||
      !write("key.pem", certs->leaf_key_pem)) {
    std::fprintf(stderr, "test-certs: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
