#pragma once
// Certificates made at test time with the openssl tool: a throw-away CA and
// server certificates it signs for one DNS name.
#include <string>

namespace velmora::testpeer {

// Writes dir/<name>.pem and dir/<name>.key, a self-signed CA. Empty result on
// success, else what failed.
std::string makeTestCA(const std::string& dir, const std::string& name);

// Writes dir/<stem>.pem and dir/<stem>.key: a server certificate for `host`
// (subjectAltName DNS:host) signed by the CA dir/<caName>.
std::string issueServerCertificate(const std::string& dir, const std::string& caName,
                                   const std::string& host, const std::string& stem);

}  // namespace velmora::testpeer
