/*
 * Builds an EngineConfig from YAML, starting at the defaults and overwriting one scalar at a time,
 * so an absent optional setting keeps its default. Loading reads a regular file into memory under
 * a size cap and hands the text to the parser. The parser walks a mapping of sections, each itself
 * a mapping of settings, and one function checks and stores each scalar. The first bad value ends
 * the parse, and the loader puts the file path in front of the message.
 */
#include "daemon/engine/EngineConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/UniqueFd.h"

namespace velmora::engine {

namespace {

// Applied to the text in the parser and to the file size before the loader allocates its buffer.
constexpr size_t maxConfigBytes = 64 * 1024;

// Owns the two libyaml objects across the parser's early returns. Each flag is set only after its
// call succeeded, so the destructor deletes just what was set up.
struct YamlDoc {
  yaml_parser_t parser{};
  yaml_document_t doc{};
  bool parserReady = false;
  bool docReady = false;
  ~YamlDoc() {
    if (docReady) yaml_document_delete(&doc);
    if (parserReady) yaml_parser_delete(&parser);
  }
};

// Copies by length because a quoted scalar may contain a NUL. The node must already be known to be
// a scalar, since its data is a union.
std::string scalarText(yaml_node_t* n) {
  return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
}

// The whole text must be consumed: "80x", " 80", "+80" and a number too large for int64_t all get
// the "not a decimal integer" message. With limits 68 and 65535, "67" parses but fails the range
// check.
Result<int64_t, std::string> parseInteger(const std::string& key, const std::string& text,
                                          int64_t lo, int64_t hi) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end)
    return fail(key + ": '" + text + "' is not a decimal integer");
  if (v < lo || v > hi)
    return fail(key + ": " + text + " is out of range " + std::to_string(lo) + "..." +
                std::to_string(hi));
  return v;
}

Result<uint32_t, std::string> parseIpv4(const std::string& key, const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1)
    return fail(key + ": '" + text + "' is not an IPv4 address");
  // inet_pton stores network order, while the configuration keeps addresses in host order.
  return ntohl(a.s_addr);
}

Result<LogLevel, std::string> parseLevel(const std::string& text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error") return LogLevel::error;
  return fail("misc.log-level: '" + text + "' is not one of debug, info, warn, error");
}

// Applies one scalar setting; unknown keys are ignored so that newer files still load.
Result<void, std::string> apply(EngineConfig& c, const std::string& section,
                                const std::string& name, const std::string& v) {
  const std::string key = section + "." + name;
  // The limits make the narrowing cast lossless: 1 to 65535 fits the uint16_t port. A new
  // setting's range must fit its field's type as well.
  auto setInt = [&](auto& field, int64_t lo, int64_t hi) -> Result<void, std::string> {
    auto r = parseInteger(key, v, lo, hi);
    if (!r) return fail(r.error());
    field = static_cast<std::remove_reference_t<decltype(field)>>(*r);
    return {};
  };
  if (section == "tunnel") {
    if (name == "name") {
      // Linux interface names hold at most 15 characters plus the terminating NUL, and cannot
      // contain a slash.
      if (v.empty() || v.size() >= 16 || v.find('/') != std::string::npos)
        return fail(key + ": '" + v + "' is not an interface name");
      c.tunnelName = v;
    } else if (name == "mtu") {
      return setInt(c.mtu, 68, 65535);
    } else if (name == "ipv4") {
      auto r = parseIpv4(key, v);
      if (!r) return fail(r.error());
      c.ipv4 = *r;
    }
  } else if (section == "socks5") {
    if (name == "port") return setInt(c.socksPort, 1, 65535);
    if (name == "address") {
      auto r = parseIpv4(key, v);
      if (!r) return fail(r.error());
      c.socksAddress = *r;
    } else if (name == "udp") {
      if (v != "udp") return fail(key + ": '" + v + "' is not supported (only 'udp')");
      c.udpMode = v;
    } else if (name == "username" || name == "password") {
      // An error, not a silent skip as for unknown keys, so a configuration that expects a login
      // does not run without one.
      return fail(key + ": SOCKS5 credentials are not supported");
    }
  } else if (section == "misc") {
    if (name == "log-file") {
      c.logFile = v;
    } else if (name == "log-level") {
      auto r = parseLevel(v);
      if (!r) return fail(r.error());
      c.logLevel = *r;
    } else if (name == "tcp-buffer-size") {
      return setInt(c.tcpBufferBytes, 1024, 16 * 1024 * 1024);
    } else if (name == "max-session-count") {
      return setInt(c.maxSessionCount, 0, 1000000);
    } else if (name == "pid-file") {
      // Only the form of the path is checked; nothing is opened or created here.
      if (v.empty() || v[0] != '/') return fail(key + ": '" + v + "' is not an absolute path");
      c.pidFile = v;
    } else if (name == "limit-nofile") {
      return setInt(c.limitNofile, 0, int64_t{1} << 30);
    }
  }
  return {};
}

}  // namespace

EngineConfig defaultEngineConfig() {
  EngineConfig c;
  c.mtu = 1500;
  c.udpMode = "udp";
  c.logLevel = LogLevel::warn;
  c.tcpBufferBytes = 65536;
  c.maxSessionCount = 0;
  return c;
}

Result<EngineConfig, std::string> parseEngineConfig(std::string_view yaml) {
  if (yaml.size() > maxConfigBytes) return fail(std::string("configuration is too large"));
  YamlDoc y;
  if (!yaml_parser_initialize(&y.parser)) return fail(std::string("cannot start the YAML parser"));
  y.parserReady = true;
  // libyaml keeps a pointer to this text and does not copy it, so the text must stay alive until
  // the load below is done.
  yaml_parser_set_input_string(&y.parser, reinterpret_cast<const unsigned char*>(yaml.data()),
                               yaml.size());
  if (!yaml_parser_load(&y.parser, &y.doc)) {
    // libyaml counts lines from zero, hence the + 1.
    return fail("YAML error at line " + std::to_string(y.parser.problem_mark.line + 1) + ": " +
                (y.parser.problem ? y.parser.problem : "unknown"));
  }
  y.docReady = true;
  yaml_node_t* root = yaml_document_get_root_node(&y.doc);
  // An empty text loads without error but has no root node, so it is refused here together with a
  // bare list or scalar.
  if (!root || root->type != YAML_MAPPING_NODE)
    return fail(std::string("the configuration is not a mapping"));

  EngineConfig c = defaultEngineConfig();
  bool haveIpv4 = false, havePort = false, haveAddress = false;
  // Pairs hold node numbers, not pointers, and top is one past the last pair. A repeated key is
  // applied again, so its last value wins.
  for (auto* s = root->data.mapping.pairs.start; s < root->data.mapping.pairs.top; ++s) {
    yaml_node_t* k = yaml_document_get_node(&y.doc, s->key);
    yaml_node_t* v = yaml_document_get_node(&y.doc, s->value);
    if (!k || !v || k->type != YAML_SCALAR_NODE) return fail(std::string("a key is not a scalar"));
    const std::string section = scalarText(k);
    // Tested before the value's type, so an unknown section may hold a list or a scalar.
    if (section != "tunnel" && section != "socks5" && section != "misc") continue;
    if (v->type != YAML_MAPPING_NODE) return fail(section + ": is not a mapping");
    for (auto* p = v->data.mapping.pairs.start; p < v->data.mapping.pairs.top; ++p) {
      yaml_node_t* pk = yaml_document_get_node(&y.doc, p->key);
      yaml_node_t* pv = yaml_document_get_node(&y.doc, p->value);
      if (!pk || !pv || pk->type != YAML_SCALAR_NODE)
        return fail(section + ": a key is not a scalar");
      const std::string name = scalarText(pk);
      if (pv->type != YAML_SCALAR_NODE) {
        // Sections of settings this engine does not read may hold anything.
        continue;
      }
      if (auto r = apply(c, section, name, scalarText(pv)); !r) return fail(r.error());
      if (section == "tunnel" && name == "ipv4") haveIpv4 = true;
      if (section == "socks5" && name == "port") havePort = true;
      if (section == "socks5" && name == "address") haveAddress = true;
    }
  }
  // A required setting whose value was a list or mapping was skipped above, so it is reported as
  // missing too.
  if (!haveIpv4) return fail(std::string("tunnel.ipv4: missing"));
  if (!havePort) return fail(std::string("socks5.port: missing"));
  if (!haveAddress) return fail(std::string("socks5.address: missing"));
  return c;
}

Result<EngineConfig, std::string> loadEngineConfig(const char* path) {
  if (!path || !*path) return fail(std::string("no configuration path"));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(std::string(path) + ": " + std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one that is read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(path) + ": not a regular file");
  if (static_cast<size_t>(st.st_size) > maxConfigBytes)
    return fail(std::string(path) + ": configuration is too large");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  // A read may return less than asked, so this continues until the size seen by fstat is reached.
  // End of file comes sooner if the file shrank meanwhile.
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes left over when the file turned out shorter than its recorded size.
  text.resize(have);
  auto r = parseEngineConfig(text);
  if (!r) return fail(std::string(path) + ": " + r.error());
  return r;
}

}  // namespace velmora::engine
