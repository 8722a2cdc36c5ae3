// Coded errors, their classes and the exit codes.

#include "base/context.h"
#include "base/file.h"
#include "base/interrupt.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "config/config.h"
#include "crypto/x509.h"
#include "internal/http/httputil.h"
#include "keyring/keyring.h"
#include "platform/pipe.h"
#include "signing/signing.h"
#include "signing/timestamp/timestamp.h"

namespace tolvane::cli {

// The cause's text is built by its own Message(), so nested coded errors read from the outside in:
// "a" around "b" around "c" gives "a: b: c". The class name appears only when both message and
// cause are absent.
std::string CodedError::Message() const {
  if (!Msg.empty() && Err) return Msg + ": " + Err->Message();
  if (!Msg.empty()) return Msg;
  if (Err) return Err->Message();
  return Code;
}

// Exposes the cause to chain searches. Without it, Is() and As() would stop at the coded error,
// and wrapSaveConfigErr could not recognise ErrSecretsNotPersisted beneath one.
std::vector<base::Error> CodedError::Unwrap() const {
  if (Err) return {*Err};
  return {};
}

base::Error NewCodedError(std::string_view code, std::string msg, std::optional<base::Error> cause,
                          std::vector<std::string> hint) {
  CodedError e;
  e.Code = std::string(code);
  e.Msg = std::move(msg);
  e.Err = std::move(cause);
  e.Hint = std::move(hint);
  return base::Error::From(std::move(e));
}

const CodedError* asCoded(const base::Error& err) { return err.As<CodedError>(); }

base::Error withHint(base::Error err, const std::vector<std::string>& lines) {
  // The search yields a const pointer, and Hint can grow through it only because it is mutable.
  // When the chain holds no coded error, the lines are dropped and `err` comes back as it was.
  if (const CodedError* c = asCoded(err)) c->Hint.insert(c->Hint.end(), lines.begin(), lines.end());
  return err;
}

base::Failure errCancelled() { return base::Fail(NewCodedError(kCodeCancelled, "cancelled")); }

// Only the outermost coded error decides: a CANCELLED cause inside an ERROR does not count. A bare
// ErrInterrupted is not a match either until wrapCoded has given it its class.
bool isCancelled(const base::Error& err) {
  const CodedError* c = asCoded(err);
  return c && c->Code == kCodeCancelled;
}

base::Status ignoreCancel(base::Status st) {
  if (!st && isCancelled(st.error())) return {};
  return st;
}

base::Error wrapCoded(const base::Error& err, const std::vector<std::string>& hint) {
  if (asCoded(err)) return withHint(err, hint);
  // The empty message keeps the text equal to the cause's own. A bare ErrNotExist, for example,
  // becomes NOT_FOUND, exit code 4, with its wording unchanged.
  return NewCodedError(classify(err), "", err, hint);
}

base::Status wrapCoded(base::Status st, const std::vector<std::string>& hint) {
  if (st) return st;
  return base::Fail(wrapCoded(st.error(), hint));
}

base::Status wrapSaveConfigErr(base::Status st) {
  if (st) return st;
  // An error that is already coded keeps its class here and just gains the two hints; an uncoded
  // one gets its class from classify.
  if (st.error().Is(config::ErrSecretsNotPersisted)) {
    return wrapCoded(std::move(st),
                     {"TOLVANE_ALLOW_PLAINTEXT_SECRETS=1   # store secrets in the 0600 config file",
                      "TOLVANE_HOME=<dir>              # keep this config, and its secrets, in a directory you manage"});
  }
  return base::Errorf("save config: %w", st.error());
}

// Matching is case-sensitive. An empty list gives false, while an empty substring matches any
// text.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> subs) {
  for (std::string_view sub : subs) {
    if (s.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

ErrorCode classify(const base::Status& st) {
  if (st) return std::string(kCodeError);
  return classify(st.error());
}

// The tests run in order and the first match wins, so an error whose chain holds several known
// values takes the class of the earliest test.
ErrorCode classify(const base::Error& err) {
  auto is = [&](const base::Error& target) { return err.Is(target); };
  // An explicit class outranks whatever it wraps: AUTH around ErrNotExist stays AUTH and exits
  // with 3, not 4.
  if (const CodedError* c = asCoded(err)) return c->Code;
  // The command line's own complaints, whatever their wording.
  if (err.As<command::UsageError>()) return std::string(kCodeUsage);
  if (is(base::ErrInterrupted)) return std::string(kCodeCancelled);
  if (is(base::ErrMultiplyLinked)) return std::string(kCodeUnsupported);
  if (is(config::ErrSecretsNotPersisted)) return std::string(kCodeUsage);
  if (is(config::ErrBadConfigFile)) return std::string(kCodeUsage);
  if (is(keyring::ErrKeyNotFound) || is(config::ErrKeyringNotFound)) return std::string(kCodeNotFound);
  if (is(base::ErrNotExist)) return std::string(kCodeNotFound);
  if (is(keyring::ErrNotAuthenticated)) return std::string(kCodeAuth);
  if (is(keyring::ErrUnsupported) || is(keyring::ErrNotExportable) || is(signing::ErrUnsupportedInput) ||
      is(base::ErrUnsupported)) {
    return std::string(kCodeUnsupported);
  }
  if (is(keyring::ErrInvalidSignature)) return std::string(kCodeInvalidSignature);
  if (is(keyring::ErrInvalidKey) || is(keyring::ErrNotConfigured) || is(signing::ErrFormatUnknown) ||
      is(signing::ErrFormatMismatch) || is(signing::ErrAlreadySigned) || is(signing::ErrNotSigned)) {
    return std::string(kCodeUsage);
  }
  // Transport failures of the HTTPS client, TLS verification included, a
  // time-stamp server that answers with an HTTP error, and a wait that ran out.
  if (err.As<keyring::zolhsm::RequestError>() || is(keyring::zolhsm::ErrServiceFailure) ||
      is(signing::timestamp::ErrTSAStatus) ||
      is(base::ErrDeadlineExceeded)) {
    return std::string(kCodeNetwork);
  }
  // A local daemon that is not there, or does not answer in time.
  if (is(platform::ErrPipeNotFound)) return std::string(kCodeNotFound);
  // A daemon that exists but is too slow exits with 5, a missing one with 4.
  if (is(platform::ErrPipeTimeout)) return std::string(kCodeNetwork);
  // The class comes from what the error is, never from the words of its text:
  // a corrupt file that says "does not exist" is no missing file.
  return std::string(kCodeError);
}

int ExitCode(const base::Error& err) {
  ErrorCode c = classify(err);
  for (const ExitClass& e : exitCodes) {
    if (e.Code == c) return e.Exit;
  }
  return 1;
}

// Success must be settled before classifying, since classify reports ERROR for a successful status
// and that would exit with 1.
int ExitCode(const base::Status& st) { return st ? 0 : ExitCode(st.error()); }

}  // namespace tolvane::cli
