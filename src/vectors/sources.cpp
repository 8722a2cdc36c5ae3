// Where the vectors come from, and the download cache under the configuration
// home that later runs (and --offline) read instead of the network.

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "internal/http/httputil.h"
#include "vectors/internal.h"

namespace tolvane::vectors {

namespace {

// Bytes of one vector file kept at most; a longer body is cut there and the
// cut document then fails in its reader.
constexpr size_t kMaxVectorFileBytes = 64u << 20;

std::string vectorURL(std::string_view path) { return "https://" + std::string(kVectorHost) + std::string(path); }

// ".../testvectors_v1/a.json" gives "a.json"; text without a slash comes back whole.
std::string lastSegment(std::string_view url) {
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

base::Result<base::Bytes> download(const base::Context& ctx, const std::string& url) {
  auto client = keyring::zolhsm::NewHTTPClient(config::DefaultStore(), nullptr);
  keyring::zolhsm::Request req;
  req.Method = "GET";
  req.URL = url;
  req.MaxResponseBytes = kMaxVectorFileBytes;
  auto resp = client->Do(ctx, req);
  if (!resp) return base::Errorf("fetch %s: %w", url, resp.error());
  // Any other status is an error, so the body of an error page never reaches the cache or a
  // reader.
  if (resp->StatusCode != 200) return base::Errorf("fetch %s: unexpected status %d", url, resp->StatusCode);
  return std::move(resp->Body);
}

}  // namespace

const std::vector<Source>& Sources() {
  // Built on the first call and kept for the rest of the run, so references to its entries stay
  // valid.
  static const std::vector<Source> sources = [] {
    // The order matters to callers that index the list: RSA is 0, followed by ECDSA, EdDSA, ML-DSA
    // and SLH-DSA.
    std::vector<Source> s(5);
    s[0].Algo = std::string(kRSA);
    s[0].Format = kFormatWycheproof;
    for (const char* size : {"2048", "3072", "4096"}) {
      // One file for each modulus size, so this source fills URLs, while the ACVP sources below
      // set the single URL.
      s[0].URLs.push_back(vectorURL(base::Sprintf(
          "/google/wycheproof/master/testvectors_v1/rsa_pkcs1_%s_sig_gen_test.json", std::string(size))));
    }
    const std::pair<std::string_view, const char*> acvp[] = {
        {kECDSA, "ECDSA-SigGen-FIPS186-5"},
        {kEdDSA, "EDDSA-SigGen-1.0"},
        {kMLDSA, "ML-DSA-sigGen-FIPS204"},
        {kSLHDSA, "SLH-DSA-sigGen-FIPS205"},
    };
    for (size_t i = 0; i < 4; ++i) {
      s[i + 1].Algo = std::string(acvp[i].first);
      s[i + 1].Format = kFormatACVP;
      s[i + 1].URL = vectorURL(base::Sprintf("/usnistgov/ACVP-Server/master/gen-val/json-files/%s/internalProjection.json",
                                             std::string(acvp[i].second)));
    }
    return s;
  }();
  return sources;
}

std::string CacheDir() { return base::JoinPath(config::DefaultStore().BaseDir, "vector-cache"); }

std::string DisplaySource(const Source& s) {
  if (s.URLs.size() < 2) return s.URL;
  const std::string& first = s.URLs.front();
  size_t slash = first.rfind('/');
  // Keeps the slash at the end, so the three RSA files show as their folder followed by "(3
  // files)".
  std::string folder = slash == std::string::npos ? first : first.substr(0, slash + 1);
  return base::Sprintf("%s (%d files)", folder, static_cast<int>(s.URLs.size()));
}

// A source with several files adds the last part of the URL, so that they do not overwrite each
// other, as in "RSA-rsa_pkcs1_2048_sig_gen_test.json". The ACVP URLs all end in the same file
// name, so there the algorithm tells the files apart, as in "ECDSA-siggen.json".
std::string cacheFile(const Source& src, std::string_view url) {
  std::string name;
  if (!src.URLs.empty()) {
    name = src.Algo + "-" + lastSegment(url);
  } else if (src.Format == kFormatWycheproof) {
    name = src.Algo + "-wycheproof-siggen.json";
  } else {
    name = src.Algo + "-siggen.json";
  }
  return base::JoinPath(CacheDir(), name);
}

// Tries the cache, then the network, then the cache again. Refresh skips the first step, and
// Offline stops before the second.
base::Result<base::Bytes> fetchURL(const base::Context& ctx, std::string_view url, const FetchOptions& opts,
                                   const Source& src) {
  if (opts.Refresh && opts.Offline) return base::Fail(std::string("--refresh and --offline are mutually exclusive"));
  std::string path = cacheFile(src, url);
  if (!opts.Refresh) {
    // A cached file is used whatever its age; only Refresh asks for a newer one.
    if (auto cached = base::ReadFile(path); cached) return cached;
    if (opts.Offline) return base::Errorf("offline: no cached vectors for %s (expected %s)", src.Algo, path);
  }
  auto body = download(ctx, std::string(url));
  if (!body) {
    // A refresh that cannot reach the network keeps working from the cache.
    if (auto cached = base::ReadFile(path); cached) return cached;
    return base::Fail(body.error());
  }
  // The directory and the file are open to their owner only. If either cannot be written the call
  // fails, although the body has already arrived.
  if (auto st = base::MkdirAll(CacheDir(), 0700); !st) return base::Errorf("create vector cache dir: %w", st.error());
  // Atomic, so that another run reading the cache never sees half a file.
  if (auto st = base::WriteFileAtomic(path, *body, 0600); !st) return base::Errorf("write vector cache: %w", st.error());
  return body;
}

// One bad file does not lose the others: its error goes to FileErrors and the loop moves on. The
// load as a whole fails only when no file gave a case.
base::Result<Loaded> Load(const base::Context& ctx, const FetchOptions& opts, const Source& src) {
  std::vector<std::string> urls = src.URLs;
  if (urls.empty()) urls.push_back(src.URL);
  Loaded out;
  std::vector<std::string> texts;
  for (const std::string& url : urls) {
    // Checked before each file, so after a cancellation the remaining files are listed as errors
    // instead of silently missing.
    if (auto err = ctx.Err()) {
      texts.push_back(err->Message());
      out.FileErrors.push_back(url + ": " + err->Message());
      continue;
    }
    auto data = fetchURL(ctx, url, opts, src);
    if (!data) {
      texts.push_back(data.error().Message());
      out.FileErrors.push_back(data.error().Message());
      continue;
    }
    auto cases = ParseSource(src, *data);
    if (!cases) {
      texts.push_back(cases.error().Message());
      // The reader's message does not say which file it was given, so the file name is put in
      // front.
      out.FileErrors.push_back(lastSegment(url) + ": " + cases.error().Message());
      continue;
    }
    for (Case& c : *cases) out.Cases.push_back(std::move(c));
  }
  // Skipped cases count as cases too, so a source whose cases are all skipped still loads.
  if (out.Cases.empty()) return base::Fail(base::JoinStrings(texts, "; "));
  return out;
}

}  // namespace tolvane::vectors
