#include "tests/daemon/dns/peer/TestCertificates.h"

#include <fstream>
#include <vector>

#include "platform/Process.h"

namespace velmora::testpeer {

namespace {

std::string run(const std::vector<std::string>& argv) {
  const ProcessResult r = runProcess(argv);
  if (r.succeeded()) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return "failed: " + cmd + r.startError + r.err;
}

}  // namespace

std::string makeTestCA(const std::string& dir, const std::string& name) {
  const std::string base = dir + "/" + name;
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              base + ".key",
              "-out",
              base + ".pem",
              "-days",
              "2",
              "-subj",
              "/CN=" + name,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string issueServerCertificate(const std::string& dir, const std::string& caName,
                                   const std::string& host, const std::string& stem) {
  const std::string base = dir + "/" + stem;
  const std::string ca = dir + "/" + caName;
  if (std::string e = run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
                           "-out", base + ".csr", "-subj", "/CN=" + host});
      !e.empty())
    return e;
  std::ofstream(base + ".ext") << "subjectAltName=DNS:" << host
                               << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey",
              ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile",
              base + ".ext"});
}

}  // namespace velmora::testpeer
