/*
 * Signs an .app folder as a whole and checks a signed one against its stored resource list. Both
 * directions share one walk of Contents, `sealer::visit`, which records a hash, a link target or a
 * nested code identity for each path it seals. Signing goes from the inside out: nested code
 * first, then the rendered resource list, then the main executable, whose code directory holds the
 * hash of that list. The results stay in memory until a staging copy of the bundle exists to
 * receive them. Checking runs the walk without a key and compares its entries with the `files2`
 * list.
 */
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "signing/apple/internal.h"
#include "signing/apple/plist.h"

namespace tolvane::signing::apple {
namespace {

// One row of a rule table. `omit` leaves a path out of the seal, `optional` lets it be absent at
// verification, and `nested` marks a code location that is sealed by cdhash instead of by file
// hash. The pattern text is kept beside the compiled expression because renderRules writes it into
// CodeResources.
struct resourceRule {
  std::string pattern;
  int weight = 0;
  bool omit = false, optional = false, nested = false;
  std::regex re;
};

std::vector<resourceRule> makeRules(std::initializer_list<std::tuple<const char*, int, bool, bool, bool>> rows) {
  std::vector<resourceRule> out;
  for (const auto& [p, w, omit, opt, nested] : rows) {
    resourceRule r;
    r.pattern = p;
    r.weight = w;
    r.omit = omit, r.optional = opt, r.nested = nested;
    // The `optimize` flag accepts slower construction for faster matching, which pays off because
    // the walk tries the table against path after path.
    r.re = std::regex(p, std::regex::ECMAScript | std::regex::optimize);
    out.push_back(std::move(r));
  }
  return out;
}

// Built on first use: compiling the patterns at start-up would cost every run
// of the program, most of which never seal a bundle.
//                                   pattern                                    weight omit  optional nested
const std::vector<resourceRule>& resourceRulesV1() {
  // Paths outside Resources/ other than version.plist match no row here and so stay out of the
  // older `files` list. renderRules writes the rows out in this order, so an edit changes the
  // bytes that get signed.
  static const std::vector<resourceRule> rules = makeRules({
    {"^Resources/", 0, false, false, false},
    {"^Resources/.*\\.lproj/", 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true, false, false},
    {"^Resources/Base\\.lproj/", 1010, false, false, false},
    {"^version.plist$", 0, false, false, false},
  });
  return rules;
}

const std::vector<resourceRule>& resourceRulesV2() {
  // Info.plist matches `^.*` (0), `^[^/]+$` (10) and its own row (20), so it is omitted here; the
  // code directory of the main executable hashes it in a slot of its own. Verification walks with
  // this same table, so a changed row can make bundles sealed earlier report entries as missing or
  // not sealed.
  static const std::vector<resourceRule> rules = makeRules({
    {".*\\.dSYM($|/)", 11, false, false, false},
    {"^(.*/)?\\.DS_Store$", 2000, true, false, false},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/(Automator|Spotlight|LoginItems))/",
     10, false, false, true},
    {"^.*", 0, false, false, false},
    {"^Info\\.plist$", 20, true, false, false},
    {"^PkgInfo$", 20, true, false, false},
    {"^Resources/", 20, false, false, false},
    {"^Resources/.*\\.lproj/", 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true, false, false},
    {"^Resources/Base\\.lproj/", 1010, false, false, false},
    {"^[^/]+$", 10, false, false, true},
    {"^embedded\\.provisionprofile$", 20, false, false, false},
    {"^version\\.plist$", 20, false, false, false},
  });
  return rules;
}

// Returns null when no row matches. A search is enough where a full match might be expected,
// because the patterns carry their own anchors.
const resourceRule* matchRule(const std::vector<resourceRule>& rules, const std::string& rel) {
  const resourceRule* best = nullptr;
  for (const auto& r : rules) {
    if (!std::regex_search(rel, r.re)) continue;
    // Weight 0 counts as 1, and on a tie the earlier row stays. Resources/Base.lproj/Main.nib
    // matches rows of weight 0, 20, 1000 and 1010 in the second table, and the last wins, so it is
    // required; Resources/en.lproj/a.strings stops at 1000 and is optional.
    if (!best || std::max(r.weight, 1) > std::max(best->weight, 1)) best = &r;
  }
  return best;
}

// Takes one of three shapes: a plain file has hash1 (SHA-1) and hash2 (SHA-256), a link has
// `symlink`, and nested code has `cdhash` with `requirement`. renderCodeResources tells them apart
// by which field is set, so an entry must not mix them.
struct sealEntry {
  base::Bytes hash1, hash2;
  std::optional<std::string> symlink;
  base::Bytes cdhash;
  std::string requirement;
  // The two lists have separate optional flags because each comes from its own rule table. `inV1`
  // is set for plain files alone, so links and nested code appear only in `files2`.
  bool optional = false, inV1 = false, v1Optional = false;
};

// Newly signed nested code, held in memory until signBundle has a staging copy to write it to.
// `rel` is relative to Contents, and `mode` keeps the permission bits of the source file.
struct signedFile {
  std::string rel;
  base::Bytes data;
  mode_t mode = 0644;
};

// What a walk yields. Signing uses the rendered list and `signedCode`; verification reads
// `entries` and gets an empty `signedCode`, since nothing is signed without a key.
struct bundleSeal {
  base::Bytes codeResources;
  std::vector<signedFile> signedCode;
  std::map<std::string, sealEntry> entries;
};

base::Bytes digest(const EVP_MD* md, base::ByteSpan b) {
  base::Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, md, nullptr);
  return out;
}

std::string hexLower(base::ByteSpan b) { return base::HexEncode(b); }

// The cdhash and requirement of signed code; the 64-bit Arm slice comes first.
base::Result<std::pair<base::Bytes, std::string>> codeSeal(base::ByteSpan data) {
  // parseImage takes a shared buffer, so the borrowed span is copied into one first.
  auto p = parseImage(std::make_shared<const base::Bytes>(data.begin(), data.end()));
  if (!p) return base::Fail(p.error());
  std::vector<base::Bytes> hashes;
  for (const auto& m : p->images) {
    auto h = cdhash(m);
    if (!h) return base::Fail(h.error());
    base::Bytes hb(h->begin(), h->end());
    // The first hash becomes the single cdhash of the entry, so this slice must lead whatever its
    // place in the fat file.
    if (m.cpuType() == 0x0100000C) {
      hashes.insert(hashes.begin(), hb);
    } else {
      hashes.push_back(hb);
    }
  }
  std::string req;
  // The requirement accepts any of the slices. With an x86_64 hash aa and an arm64 hash bb, the
  // text is `cdhash H"bb" or cdhash H"aa"` and the returned cdhash is bb.
  for (const auto& h : hashes) {
    if (!req.empty()) req += " or ";
    req += "cdhash H\"" + hexLower(h) + "\"";
  }
  return std::make_pair(hashes.front(), req);
}

// The name comes from a property list and is joined to a folder path, so separators and dot names
// are refused to keep the result directly in that folder.
bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

// "" when every slice of signed code matches its code directory and signature.
std::string checkNestedCode(const base::Bytes& data) {
  auto p = parseImage(std::make_shared<const base::Bytes>(data));
  if (!p) return p.error().Message();
  for (size_t i = 0; i < p->images.size(); ++i) {
    imageCheck c = checkSignedImage(p->images[i], std::nullopt, std::nullopt, false, nullptr);
    // The first failing slice decides the answer, and its index is named only for a fat file.
    if (!c.valid) return p->arches ? base::Sprintf("fat slice %d: %s", i, c.error) : c.error;
  }
  return "";
}

// Reduces a nested bundle to the cdhash and requirement of its main executable, which then stand
// for the whole folder in the outer seal. With `check` set, as in verification, the executable
// must also match its own signature.
base::Result<std::pair<base::Bytes, std::string>> nestedBundleSeal(const std::string& dir, bool check) {
  std::string exe;
  // Two layouts are tried: Contents/Info.plist with the executable in Contents/MacOS, then
  // Resources/Info.plist with the executable directly in the folder. The first list that can be
  // read decides: if it names no executable, the second is not consulted and the call fails below.
  if (auto pl = base::ReadFileLimited(base::JoinPath(dir, "Contents", "Info.plist"), 16 << 20)) {
    std::string name = infoPlistString(*pl, "CFBundleExecutable");
    if (!name.empty()) {
      if (!plainName(name)) return base::Errorf("%w: CFBundleExecutable %q is not a file name", ErrUnsupportedInput, name);
      exe = base::JoinPath(dir, "Contents", "MacOS", name);
    }
  } else if (auto pl2 = base::ReadFileLimited(base::JoinPath(dir, "Resources", "Info.plist"), 16 << 20)) {
    std::string name = infoPlistString(*pl2, "CFBundleExecutable");
    if (!name.empty()) {
      if (!plainName(name)) return base::Errorf("%w: CFBundleExecutable %q is not a file name", ErrUnsupportedInput, name);
      exe = base::JoinPath(dir, name);
    }
  }
  if (exe.empty()) return base::Errorf("%w: no executable named in its Info.plist", ErrUnsupportedInput);
  auto data = base::ReadFile(exe);
  if (!data) return base::Fail(data.error());
  if (!isMachO(*data)) return base::Errorf("%w: its executable is not Mach-O", ErrUnsupportedInput);
  if (check) {
    if (std::string e = checkNestedCode(*data); !e.empty()) return base::Errorf("%s", e);
  }
  auto s = codeSeal(*data);
  // Nested bundles are not signed by this walk, unlike single nested files, so a missing signature
  // becomes a message that tells the user which order to sign in.
  if (!s && s.error().Is(ErrNotSigned)) {
    return base::Errorf("%w: not signed; sign it before the bundle that contains it", ErrUnsupportedInput);
  }
  return s;
}

// "Contents/<folder of rel>/<target>" cleaned stays inside the bundle folder.
bool linkStaysInside(const std::string& rel, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  // The stack starts with Contents, so a link may climb one level above it and still be in the
  // bundle. For `Resources/a`, the target `../../x` empties the stack and then pushes x, which
  // passes; `../../../x` needs one more pop from an empty stack and fails.
  std::vector<std::string> parts = {"Contents"};
  std::string dir = base::DirName(rel);
  // A link target is relative to the folder that holds the link. DirName gives "." for an entry
  // directly in Contents, which adds no prefix.
  std::string joined = (dir == "." ? std::string() : dir + "/") + target;
  for (size_t i = 0; i <= joined.size();) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  return true;
}

// Bounds the recursion of both visit and copyTree. The starting folder is depth 0, so depth 64 is
// still accepted and 65 is refused.
constexpr int kMaxDepth = 64;

// The state of one walk. `ctx`, `opts` and `key` are borrowed and must outlive it; `seal` gathers
// the result and is moved out by sealBundle.
struct sealer {
  const base::Context& ctx;
  std::string contentsDir, exeRel;
  const signingKey* key;  // null: only compute the entries (verification)
  const SignOpts& opts;
  bundleSeal seal;

  base::Status visit(const std::string& p, const std::string& rel, int depth) {
    if (depth > kMaxDepth) return base::Errorf("%w: Contents/%s is nested too deeply", ErrUnsupportedInput, rel);
    // The main executable cannot be listed, because its signature covers the hash of the list
    // itself. _CodeSignature is skipped for the same reason: it is where the list is stored.
    if (rel == exeRel) return {};
    if (rel == "_CodeSignature") return {};
    struct stat st;
    // lstat does not follow links, so a symbolic link is sealed by its target text and a link to a
    // folder is not descended into.
    if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::PathErr("lstat", p, errno));
    const resourceRule* rule = rel.empty() ? nullptr : matchRule(resourceRulesV2(), rel);
    if (S_ISDIR(st.st_mode)) {
      // The dot separates a bundle from an ordinary folder in a code location. `Frameworks`
      // matches a nested row but has no dot, so it is descended into; `Frameworks/Foo.framework`
      // has one and is sealed as a single entry, with its contents not visited.
      if (rule && rule->nested && base::BaseName(rel).find('.') != std::string::npos) {
        auto s = nestedBundleSeal(p, key == nullptr);
        if (!s) return base::Errorf("nested bundle Contents/%s: %w", rel, s.error());
        sealEntry e;
        e.cdhash = std::move(s->first);
        e.requirement = std::move(s->second);
        seal.entries[rel] = std::move(e);
        return {};
      }
      DIR* d = ::opendir(p.c_str());
      if (!d) return base::Fail(base::PathErr("open", p, errno));
      std::vector<std::string> names;
      while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      // readdir gives no fixed order. Sorting makes the order in which code is signed, and the
      // error reported first, the same from run to run.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        if (auto s = visit(base::JoinPath(p, n), rel.empty() ? n : rel + "/" + n, depth + 1); !s) return s;
      }
      return {};
    }
    // Tested after the folder branch, so omission applies to files and links; a folder whose rule
    // says omit is still walked.
    if (rule && rule->omit) return {};
    if (S_ISLNK(st.st_mode)) {
      // readlink does not terminate the text, so the string is cut to the returned length
      // afterwards.
      std::string target(size_t(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::PathErr("readlink", p, errno));
      target.resize(size_t(n));
      // Signing and verification both normalise the target this way, so the stored text and the
      // recomputed one compare equal.
      std::replace(target.begin(), target.end(), '\\', '/');
      if (!linkStaysInside(rel, target)) {
        return base::Errorf("%w: symbolic link Contents/%s points outside the bundle (%s)", ErrUnsupportedInput, rel, target);
      }
      sealEntry e;
      e.symlink = target;
      seal.entries[rel] = std::move(e);
      return {};
    }
    if (!S_ISREG(st.st_mode)) return base::Errorf("%w: Contents/%s is not a regular file", ErrUnsupportedInput, rel);
    auto content = base::ReadFile(p);
    if (!content) return base::Fail(content.error());
    if (rule && rule->nested) {
      if (!isMachO(*content)) {
        return base::Errorf(
            "%w: Contents/%s is in a code location but is not Mach-O code (codesign would sign it with a detached "
            "signature in extended attributes)",
            ErrUnsupportedInput, rel);
      }
      if (key) {
        // An empty optional means that the file already has a signature which is to be kept; the
        // content is then sealed as it was read.
        auto signedCode = nestedCode(*content, base::BaseName(rel));
        if (!signedCode) return base::Errorf("nested code Contents/%s: %w", rel, signedCode.error());
        if (*signedCode) {
          // The content is replaced along with queuing the file, because codeSeal below must see
          // the signature that will be written, not the one on disk.
          seal.signedCode.push_back(signedFile{rel, **signedCode, st.st_mode & 0777});
          *content = **signedCode;
        }
      }
      if (!key) {
        // A cdhash names the code directory only: the code itself is checked
        // against that directory and its signature.
        if (std::string e = checkNestedCode(*content); !e.empty()) return base::Errorf("nested code Contents/%s: %s", rel, e);
      }
      auto s = codeSeal(*content);
      if (!s) return base::Errorf("nested code Contents/%s: %w", rel, s.error());
      sealEntry e;
      e.cdhash = std::move(s->first);
      e.requirement = std::move(s->second);
      seal.entries[rel] = std::move(e);
      return {};
    }
    sealEntry e;
    // The SHA-1 digest goes into the older `files` list and the SHA-256 digest into `files2`.
    e.hash1 = digest(EVP_sha1(), *content);
    e.hash2 = digest(EVP_sha256(), *content);
    e.optional = rule && rule->optional;
    // A path can match the second table and not the first: a plain file in SharedSupport/ is
    // sealed in `files2` only, while one in Resources/ is normally in both.
    if (const resourceRule* v1 = matchRule(resourceRulesV1(), rel); v1 && !v1->omit) {
      e.inV1 = true;
      e.v1Optional = v1->optional;
    }
    seal.entries[rel] = std::move(e);
    return {};
  }

  // Signs one nested Mach-O file in memory with the key of the bundle, and returns nothing when an
  // existing signature should stay, which is the case unless the caller set Force.
  base::Result<std::optional<base::Bytes>> nestedCode(const base::Bytes& data, const std::string& identifier) {
    SignOpts force;
    // The check is made with Force so that an image which is already signed can be parsed; whether
    // to replace its signature is decided just below.
    force.Force = true;
    auto shared = std::make_shared<const base::Bytes>(data);
    auto p = checkImage(shared, force);
    if (!p) return base::Fail(p.error());
    if (p->images.front().HasCodeSignature() && !opts.Force) return std::optional<base::Bytes>();
    // Fresh options: only the time-stamp address is carried over from the bundle, and the code
    // directory options stay at their defaults, so the app's Info.plist and resource hashes are
    // not bound to nested code.
    SignOpts o;
    o.TimestampURL = opts.TimestampURL;
    o.Force = true;
    auto s = signImage(ctx, shared, *key, identifier, CodeDirOpts{}, o);
    if (!s) return base::Fail(s.error());
    return std::optional<base::Bytes>(std::move(*s));
  }
};

void line(std::string& b, int tabs, std::string_view text) {
  b.append(size_t(tabs), '\t');
  b += text;
  b += '\n';
}

void renderRules(std::string& b, const std::vector<resourceRule>& rules) {
  line(b, 1, "<dict>");
  for (const auto& r : rules) {
    line(b, 2, "<key>" + xmlEscape(r.pattern) + "</key>");
    // The short form has no room for flags, so a row of weight 0 must not set any; the weight 0
    // rows in both tables keep to that.
    if (r.weight == 0) {
      line(b, 2, "<true/>");
      continue;
    }
    line(b, 2, "<dict>");
    for (auto [on, name] : {std::pair{r.nested, "nested"}, std::pair{r.omit, "omit"}, std::pair{r.optional, "optional"}}) {
      if (!on) continue;
      line(b, 3, std::string("<key>") + name + "</key>");
      line(b, 3, "<true/>");
    }
    line(b, 3, "<key>weight</key>");
    line(b, 3, "<real>" + std::to_string(r.weight) + "</real>");
    line(b, 2, "</dict>");
  }
  line(b, 1, "</dict>");
}

// Writes the property list by hand so that equal entries give equal bytes: the map iterates in key
// order and the layout is fixed. These exact bytes are hashed into the main executable's code
// directory and stored as CodeResources, so they must not be rendered differently in the two
// places.
base::Bytes renderCodeResources(const std::map<std::string, sealEntry>& entries) {
  std::string b;
  line(b, 0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(b, 0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(b, 0, R"(<plist version="1.0">)");
  line(b, 0, "<dict>");
  line(b, 1, "<key>files</key>");
  line(b, 1, "<dict>");
  for (const auto& [rel, e] : entries) {
    if (!e.inV1) continue;
    line(b, 2, "<key>" + xmlEscape(rel) + "</key>");
    // A required file is a bare hash in this older list; only an optional one needs a dictionary
    // to carry its flag.
    if (!e.v1Optional) {
      line(b, 2, "<data>");
      line(b, 2, base::Base64Encode(e.hash1));
      line(b, 2, "</data>");
      continue;
    }
    line(b, 2, "<dict>");
    line(b, 3, "<key>hash</key>");
    line(b, 3, "<data>");
    line(b, 3, base::Base64Encode(e.hash1));
    line(b, 3, "</data>");
    line(b, 3, "<key>optional</key>");
    line(b, 3, "<true/>");
    line(b, 2, "</dict>");
  }
  line(b, 1, "</dict>");
  line(b, 1, "<key>files2</key>");
  line(b, 1, "<dict>");
  for (const auto& [rel, e] : entries) {
    line(b, 2, "<key>" + xmlEscape(rel) + "</key>");
    line(b, 2, "<dict>");
    // The choice of cdhash, then symlink, then hash2 is mirrored by checkBundleResources, and the
    // two must change together.
    if (!e.cdhash.empty()) {
      line(b, 3, "<key>cdhash</key>");
      line(b, 3, "<data>");
      line(b, 3, base::Base64Encode(e.cdhash));
      line(b, 3, "</data>");
      line(b, 3, "<key>requirement</key>");
      line(b, 3, "<string>" + xmlEscape(e.requirement) + "</string>");
    } else if (e.symlink) {
      line(b, 3, "<key>symlink</key>");
      line(b, 3, "<string>" + xmlEscape(*e.symlink) + "</string>");
    } else {
      line(b, 3, "<key>hash2</key>");
      line(b, 3, "<data>");
      line(b, 3, base::Base64Encode(e.hash2));
      line(b, 3, "</data>");
      if (e.optional) {
        line(b, 3, "<key>optional</key>");
        line(b, 3, "<true/>");
      }
    }
    line(b, 2, "</dict>");
  }
  line(b, 1, "</dict>");
  line(b, 1, "<key>rules</key>");
  renderRules(b, resourceRulesV1());
  line(b, 1, "<key>rules2</key>");
  renderRules(b, resourceRulesV2());
  line(b, 0, "</dict>");
  line(b, 0, "</plist>");
  return base::ToBytes(b);
}

// Nothing is written to disk here. A null `key` selects verification: nested code is then checked
// against its signature instead of being signed.
base::Result<bundleSeal> sealBundle(const base::Context& ctx, const std::string& contentsDir, const std::string& exeRel,
                                    const signingKey* key, const SignOpts& opts) {
  sealer s{ctx, contentsDir, exeRel, key, opts, {}};
  if (auto st = s.visit(contentsDir, "", 0); !st) return base::Fail(st.error());
  s.seal.codeResources = renderCodeResources(s.seal.entries);
  return std::move(s.seal);
}

// Copies the tree at `from` to `to`: folders, regular files with their own
// permission bits (owner read and write added), symbolic links as links.
base::Status copyTree(const std::string& from, const std::string& to, int depth = 0) {
  if (depth > kMaxDepth) return base::Errorf("%s: nested too deeply", from);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return base::Fail(base::PathErr("lstat", from, errno));
  if (S_ISDIR(st.st_mode)) {
    // The owner bits are added so that the copy of a read-only folder can still be filled and
    // later removed.
    if (::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0) return base::Fail(base::PathErr("mkdir", to, errno));
    DIR* d = ::opendir(from.c_str());
    if (!d) return base::Fail(base::PathErr("open", from, errno));
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (auto s = copyTree(base::JoinPath(from, n), base::JoinPath(to, n), depth + 1); !s) return s;
    }
    return {};
  }
  // The link text is copied unchanged, so a relative link resolves within the copy as it did in
  // the source.
  if (S_ISLNK(st.st_mode)) {
    std::string target(size_t(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::PathErr("readlink", from, errno));
    target.resize(size_t(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return base::Fail(base::PathErr("symlink", to, errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file, folder or link", from);
  auto data = base::ReadFile(from);
  if (!data) return base::Fail(data.error());
  // O_EXCL makes the copy fail if the name already exists. The file starts private to its owner
  // and gets its real permission bits once the content is written.
  auto w = base::File::Open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!w) return base::Fail(w.error());
  if (auto s = w->WriteAll(*data, to); !s) return s;
  // fchmod is not subject to the umask, unlike the mode given at creation.
  if (::fchmod(w->fd(), (st.st_mode & 0777) | 0600) != 0) return base::Fail(base::PathErr("chmod", to, errno));
  return {};
}

// A new private folder beside `target`, removed with its contents when this goes.
struct stagingDir {
  std::string path;
  // An empty path means that no folder was created, so there is nothing to remove.
  ~stagingDir() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

base::Status writeInto(const std::string& path, base::ByteSpan data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace

base::Result<SignResult> signBundle(const base::Context& ctx, const SignRequest& req, const KeyFunc& keyFunc,
                                    const SignOpts& opts) {
  const std::string& bundlePath = req.Input;
  auto fail = [&](const base::Error& e) -> base::Result<SignResult> {
    return base::Fail(NewFormatError("apple", bundlePath, e));
  };
  struct stat st;
  // lstat also finds a dangling link, so any existing name at the output is refused before work
  // begins.
  if (!req.Output.empty() && ::lstat(req.Output.c_str(), &st) == 0) {
    return fail(base::Errorf("output %s already exists", req.Output));
  }
  auto exePath = ResolveAppBundle(bundlePath);
  if (!exePath) return fail(exePath.error());
  const std::string contentsDir = base::JoinPath(bundlePath, "Contents");
  if (!exePath->starts_with(contentsDir + "/")) return fail(base::Errorf("main executable %s lies outside Contents", *exePath));
  // For Foo.app, an executable at Foo.app/Contents/MacOS/Foo gives `MacOS/Foo`, the form that
  // visit compares with its relative paths.
  const std::string exeRel = exePath->substr(contentsDir.size() + 1);
  auto exeData = base::ReadFile(*exePath);
  if (!exeData) return fail(exeData.error());
  auto shared = std::make_shared<const base::Bytes>(std::move(*exeData));
  // The image is checked before the key is loaded, so unsuitable input fails without the key
  // function being called.
  if (auto c = checkImage(shared, opts); !c) return fail(c.error());

  // The executable's file name is the fallback identifier, used when Info.plist cannot be read or
  // has no CFBundleIdentifier.
  std::string identifier = base::BaseName(*exePath);
  CodeDirOpts cd;
  if (auto info = base::ReadFileLimited(base::JoinPath(contentsDir, "Info.plist"), 16 << 20)) {
    if (std::string id = infoPlistString(*info, "CFBundleIdentifier"); !id.empty()) identifier = id;
    cd.InfoPlist = std::move(*info);
  }
  auto key = loadKey(ctx, keyFunc);
  if (!key) return base::Fail(key.error());
  // The seal must come before signImage: its rendered list goes into `cd.CodeRes`, and the code
  // directory of the main executable hashes it.
  auto seal = sealBundle(ctx, contentsDir, exeRel, &*key, opts);
  if (!seal) return fail(base::Errorf("seal bundle: %w", seal.error()));
  cd.CodeRes = seal->codeResources;
  auto signedExe = signImage(ctx, shared, *key, identifier, cd, opts);
  if (!signedExe) return fail(signedExe.error());

  // The signed bundle is built beside its destination and moved there whole, so
  // a failure leaves the source (and an in-place target) as it was.
  const std::string dest = req.Output.empty() ? bundlePath : req.Output;
  std::string parent = base::DirName(dest);
  stagingDir staging;
  {
    std::random_device rd;
    for (int i = 0; i < 100 && staging.path.empty(); ++i) {
      // The folder is made in the destination's parent so that the final rename stays on one file
      // system. mkdir fails on an existing name, which moves on to another random number, up to
      // 100 tries; any other error ends the attempt.
      std::string p = base::JoinPath(parent, ".tolvane-" + std::to_string(rd()));
      if (::mkdir(p.c_str(), 0700) == 0) staging.path = p;
      else if (errno != EEXIST) return base::Errorf("apple: write output: %w", base::PathErr("mkdir", p, errno));
    }
    if (staging.path.empty()) return base::Errorf("apple: write output: no temporary folder in %s", parent);
  }
  const std::string root = base::JoinPath(staging.path, base::BaseName(dest));
  if (auto c = copyTree(bundlePath, root); !c) return base::Errorf("apple: copy bundle: %w", c.error());
  const std::string contents = base::JoinPath(root, "Contents");
  // These writes replace the unsigned copies that copyTree has just made, so they must follow it.
  // The files must match the cdhashes already in the list.
  for (const auto& f : seal->signedCode) {
    if (auto w = writeInto(base::JoinPath(contents, f.rel), f.data, f.mode | 0600); !w) {
      return base::Errorf("apple: write output: %w", w.error());
    }
  }
  const std::string sigDir = base::JoinPath(contents, "_CodeSignature");
  if (auto m = base::MkdirAll(sigDir, 0755); !m) return base::Errorf("apple: write output: %w", m.error());
  if (auto w = writeInto(base::JoinPath(sigDir, "CodeResources"), seal->codeResources, 0644); !w) {
    return base::Errorf("apple: write output: %w", w.error());
  }
  if (auto w = writeInto(base::JoinPath(contents, exeRel), *signedExe, 0755); !w) {
    return base::Errorf("apple: write output: %w", w.error());
  }
  // A new output needs one rename. In place, the exchange swaps the two folders in one step, which
  // leaves the old bundle inside the staging folder, where the destructor of `staging` deletes it.
  if (!req.Output.empty()) {
    if (::rename(root.c_str(), dest.c_str()) != 0) return base::Errorf("apple: write output: %w", base::PathErr("rename", dest, errno));
  } else if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    // No atomic exchange here: move the old bundle aside, then the new one in.
    const std::string old = base::JoinPath(staging.path, ".old");
    if (::rename(dest.c_str(), old.c_str()) != 0) return base::Errorf("apple: write output: %w", base::PathErr("rename", dest, errno));
    if (::rename(root.c_str(), dest.c_str()) != 0) {
      // Saved at once, because the rename that puts the old bundle back can overwrite errno.
      int e = errno;
      (void)::rename(old.c_str(), dest.c_str());
      return base::Errorf("apple: write output: %w", base::PathErr("rename", dest, e));
    }
  }
  SignResult r;
  r.Format = "apple";
  r.File = dest;
  r.Signed = true;
  r.Timestamp = !opts.TimestampURL.empty();
  return r;
}

// Returns "" when the bundle agrees with its list, otherwise the first difference as text. The
// comparison goes both ways: sealed entries against the folder, then the folder against the sealed
// entries. The signature over the list itself is not examined here.
std::string checkBundleResources(const std::string& contentsDir, const std::string& exeRel, base::ByteSpan codeResources) {
  auto doc = parsePlist(codeResources);
  if (!doc || !doc->Map()) return "CodeResources: " + (doc ? std::string("not a dictionary") : doc.error().Message());
  auto files2 = doc->Map()->find("files2");
  const PlistMap* sealed = files2 == doc->Map()->end() ? nullptr : files2->second.Map();
  if (!sealed) return "CodeResources has no files2 list";
  SignOpts none;
  // A null key makes this a recomputation, which also checks nested code against its own
  // signatures and can therefore fail before any entry is compared.
  auto actual = sealBundle(base::Context::Background(), contentsDir, exeRel, nullptr, none);
  if (!actual) return actual.error().Message();
  auto bytesOf = [](const PlistMap& m, const char* k) -> const base::Bytes* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : std::get_if<base::Bytes>(&it->second.V);
  };
  for (const auto& [rel, v] : *sealed) {
    const PlistMap* want = v.Map();
    if (!want) return "CodeResources: entry " + rel + " is not a dictionary";
    auto it = actual->entries.find(rel);
    bool optional = want->count("optional") && std::holds_alternative<bool>(want->at("optional").V) &&
                    std::get<bool>(want->at("optional").V);
    // Only a boolean true under `optional` excuses a missing path. An optional file that is
    // present must still match its hash.
    if (it == actual->entries.end()) {
      if (optional) continue;
      return "Contents/" + rel + " is sealed but missing";
    }
    const sealEntry& got = it->second;
    if (const base::Bytes* h = bytesOf(*want, "cdhash")) {
      if (got.cdhash != *h) return "Contents/" + rel + " (nested code) does not match its seal";
    } else if (const base::Bytes* h2 = bytesOf(*want, "hash2")) {
      // A path that has changed its kind fails here too: if a sealed file is now a link, its
      // recomputed hash2 is empty and differs from the stored one.
      if (got.hash2 != *h2) return "Contents/" + rel + " does not match its seal";
    } else if (auto sl = want->find("symlink"); sl != want->end() && sl->second.Text()) {
      if (!got.symlink || *got.symlink != *sl->second.Text()) return "Contents/" + rel + " (link) does not match its seal";
    } else {
      return "CodeResources: entry " + rel + " holds no hash";
    }
  }
  // Catches files added after signing, which the loop over sealed entries cannot see.
  for (const auto& [rel, e] : actual->entries) {
    if (!sealed->count(rel)) return "Contents/" + rel + " is not sealed";
  }
  return "";
}

}  // namespace tolvane::signing::apple
