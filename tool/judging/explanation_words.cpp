// SPDX-License-Identifier: MIT

#include "explanation_words.hpp"

#include <ctime>

#include "driver/include/image_execution_info.hpp"
#include "driver/verify/verification_failure.hpp"
#include "tool/text/status_names.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate {
namespace {

std::string DriverWords(UINT32 code) {
  const CHAR16* text = VerificationFailureText(code);
  return text != nullptr ? Utf8FromUtf16(text) : std::string();
}

}  // namespace

const char* OutcomeName(SignatureOutcome outcome) {
  switch (outcome) {
    case SignatureOutcome::PassedOver: return "passed_over";
    case SignatureOutcome::Forbidden: return "forbidden";
    case SignatureOutcome::Verified: return "verified";
    case SignatureOutcome::NotFound: return "not_found";
    case SignatureOutcome::NotChecked: return "not_checked";
    case SignatureOutcome::DbNotAsked: break;
  }
  return "db_not_asked";
}

std::string OutcomeRule(const SignatureExplanation& signature) {
  switch (signature.outcome) {
    case SignatureOutcome::PassedOver:
      return "passed over: the crypto service cannot read this signed data or knows no such digest algorithm";
    case SignatureOutcome::Forbidden:
      return DriverWords(signature.forbiddenByDigestEntry ? EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND
                                                          : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
    case SignatureOutcome::Verified: return "verified by a db entry";
    case SignatureOutcome::NotFound: return DriverWords(EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND);
    case SignatureOutcome::NotChecked:
      return "not checked against dbx or db: the request ended first, as the image's verdict says";
    case SignatureOutcome::DbNotAsked: break;
  }
  return "not forbidden; db was not asked (an earlier signature was verified, or db has no certificate)";
}

std::string DbxVerdictText(const DbxMatch& match) {
  switch (match.verdict) {
    case DbxVerdict::CouldNotAnswer:
      return "the crypto service could not answer (" + StatusText(match.status) + "): counted as forbidden";
    case DbxVerdict::Forbidden: return "forbidden";
    case DbxVerdict::RevokedWithoutTime: return "revoked: the entry has no revocation time";
    case DbxVerdict::RevokedUntimestamped: return "revoked: no timestamp on the signature is trusted by dbt";
    case DbxVerdict::RevokedNotBefore: return "revoked: the timestamp is not before the revocation";
    case DbxVerdict::NotRevoked: break;
  }
  return "not revoked: the timestamp is before the revocation";
}

std::string UtcText(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32] = "?";
  if (gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace imagegate
