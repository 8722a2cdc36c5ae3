// The keyring record, its file encoding, names and paths, and the environment
// variables that carry secrets.

#include <unistd.h>

#include <cstdlib>
#include <limits.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"

namespace tolvane::config {

namespace {

struct TextField {
  const char* key;
  std::string KeyringConfig::*member;
};

// Field order of the record; "slotId" and "secretsSet" sit between.
const TextField kBeforeSlot[] = {
    {"name", &KeyringConfig::Name},           {"type", &KeyringConfig::Type},
    {"host", &KeyringConfig::Host},           {"path", &KeyringConfig::Path},
    {"password", &KeyringConfig::Password},   {"token", &KeyringConfig::Token},
    {"refreshToken", &KeyringConfig::RefreshToken}, {"zolauth", &KeyringConfig::ZolAuth},
    {"timestamp", &KeyringConfig::Timestamp}, {"clientId", &KeyringConfig::ClientID},
    {"keyFile", &KeyringConfig::KeyFile},     {"proxy", &KeyringConfig::Proxy},
    {"authMethod", &KeyringConfig::AuthMethod}, {"privateKey", &KeyringConfig::PrivateKey},
    {"libraryPath", &KeyringConfig::LibraryPath},
};

struct SecretField {
  const char* key;
  std::string KeyringConfig::*member;
};
const SecretField kSecrets[] = {
    {"password", &KeyringConfig::Password},
    {"token", &KeyringConfig::Token},
    {"refreshToken", &KeyringConfig::RefreshToken},
    {"privateKey", &KeyringConfig::PrivateKey},
};

}  // namespace

KeyringConfig KeyringConfig::Redacted() const {
  KeyringConfig c = *this;
  c.SecretsSet.clear();
  for (const auto& s : kSecrets) {
    if (!(c.*s.member).empty()) c.SecretsSet.push_back(s.key);
    (c.*s.member).clear();
  }
  return c;
}

std::vector<KeyringConfig> RedactedAll(const std::vector<KeyringConfig>& list) {
  std::vector<KeyringConfig> out;
  out.reserve(list.size());
  for (const auto& k : list) out.push_back(k.Redacted());
  return out;
}

base::Json KeyringConfigJSON(const KeyringConfig& kr) {
  base::Json o = base::Json::object();
  for (const auto& f : kBeforeSlot) {
    const std::string& v = kr.*f.member;
    std::string_view key = f.key;
    if (v.empty() && key != "name" && key != "type") continue;
    o[f.key] = v;
  }
  if (kr.SlotID != 0) o["slotId"] = kr.SlotID;
  if (!kr.TokenLabel.empty()) o["tokenLabel"] = kr.TokenLabel;
  if (!kr.TokenSerial.empty()) o["tokenSerial"] = kr.TokenSerial;
  if (!kr.PINRefused.empty()) o["pinRefused"] = kr.PINRefused;
  if (!kr.SecretsSet.empty()) o["secretsSet"] = kr.SecretsSet;
  return o;
}

std::string MarshalKeyringConfig(const KeyringConfig& kr) { return base::EncodeJSON(KeyringConfigJSON(kr)); }

base::Result<KeyringConfig> UnmarshalKeyringConfig(std::string_view text) {
  auto j = base::ParseJSON(text, 64, base::kMaxPeerMembers);
  if (!j) return base::Fail(j.error());
  KeyringConfig kr;
  if (j->is_null()) return kr;
  if (!j->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into value of type KeyringConfig", base::JsonKindName(*j));
  }
  for (const auto& f : kBeforeSlot) {
    if (auto st = base::GetString(*j, f.key, kr.*f.member); !st) return base::Fail(st.error());
  }
  if (auto st = base::GetUint64(*j, "slotId", kr.SlotID); !st) return base::Fail(st.error());
  if (auto st = base::GetString(*j, "tokenLabel", kr.TokenLabel); !st) return base::Fail(st.error());
  if (auto st = base::GetString(*j, "tokenSerial", kr.TokenSerial); !st) return base::Fail(st.error());
  if (auto st = base::GetString(*j, "pinRefused", kr.PINRefused); !st) return base::Fail(st.error());
  if (auto st = base::GetStringList(*j, "secretsSet", kr.SecretsSet); !st) return base::Fail(st.error());
  return kr;
}

std::string SanitizeKeyringName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '.': case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '-';
        break;
      default:
        break;
    }
  }
  return std::string(base::Trim(out, "-"));
}

std::string DefaultNameFromPath(std::string_view path) {
  std::string base = path.empty() ? "." : base::BaseName(path);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return SanitizeKeyringName(base);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += base::JoinStrings(parts, "/");
  return out.empty() ? "." : out;
}

std::string ExpandPath(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = base::UserHomeDir();
  if (!home) return std::string(path);
  return cleanPath(*home + "/" + std::string(path.substr(1)));
}

std::string canonicalDir(std::string_view dir) {
  std::string p(dir);
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) p = std::string(buf) + "/" + p;
  }
  if (char* r = ::realpath(p.c_str(), nullptr)) {
    p = r;
    std::free(r);
  }
  return cleanPath(p);
}

// Environment secrets.

std::string envSecretName(std::string_view prefix, std::string_view keyringName) {
  std::string out(prefix);
  out += '_';
  // One "_" per character that is not A-Z or 0-9 after upper-casing, so a
  // multi-byte UTF-8 character also counts once.
  for (size_t i = 0; i < keyringName.size();) {
    unsigned char c = static_cast<unsigned char>(keyringName[i]);
    size_t n = 1;
    if (c >= 0xC0) {
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t k = 1;
      while (k < n && i + k < keyringName.size() &&
             (static_cast<unsigned char>(keyringName[i + k]) & 0xC0) == 0x80) {
        ++k;
      }
      n = k;
    }
    if (n == 1 && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (n == 1 && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

std::optional<std::string> lookupEnvSecret(std::string_view prefix, std::string_view keyringName) {
  if (!keyringName.empty()) {
    std::string v = base::Getenv(envSecretName(prefix, keyringName));
    if (!v.empty()) return v;
  }
  std::string v = base::Getenv(prefix);
  if (!v.empty()) return v;
  return std::nullopt;
}

bool plaintextSecretsAllowed() { return base::EnvTrue("TOLVANE_ALLOW_PLAINTEXT_SECRETS"); }

std::string envSupplyHint(const std::vector<std::string>& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) {
    if (f == "token") names.push_back("TOLVANE_TOKEN");
    if (f == "password") names.push_back("TOLVANE_PASSWORD");
  }
  if (names.empty()) return "";
  return "supply the secret for this run via " + base::JoinStrings(names, " / ") + ", ";
}

}  // namespace tolvane::config
