/*
 * Checks how access and internal tokens are issued, signed and read back, down to the exact text
 * of tokens, log lines and errors. A test takes a JwtConfig, gets a token from the issuing
 * functions or from forge, and hands it to a decoder. Because forge signs whatever text it is
 * given, malformed contents can carry a matching signature and reach the checks behind it.
 * decoded_segment reads segments through OpenSSL, independently of the code under test. Expiry
 * tests pass in a fixed time, and the log test swaps the process-wide default logger and puts it
 * back.
 */
#include "qx/common/tokens.hpp"

#include <array>
#include <chrono>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/testing/tokens.hpp"
#include <sstream>

namespace tokens_test {

using qx::common::decode_access_token;
using qx::common::decode_access_token_at;
using qx::common::decode_internal_token;
using qx::common::HttpMethod;
using qx::common::InternalTokenClaims;
using qx::common::issue_access_token;
using qx::common::issue_internal_token;
using qx::common::JwtConfig;
using qx::common::JwtError;
using qx::common::PathParam;
using qx::common::TokenClaims;
using qx::common::WorkerRequestError;
using qx::objects::Id;

// The key behind test_config and the default key of forge; the two must agree, or forged tokens
// would fail on their signature before reaching the check a test is after.
constexpr std::string_view test_secret = "quorilex-test-secret";
// A fixed clock, in seconds since the epoch, handed to decode_access_token_at so that expiry
// results do not depend on when the tests run.
constexpr std::int64_t now = 1'700'000'000;
// A valid identifier in its 26-symbol lower-case spelling. The issuer writes this same spelling
// back, which lets tests compare claims and log lines as text.
constexpr std::string_view good_jti = "000g40o40k30e209185go38e1s";
// Matches the issuer's header byte for byte, member order included, since tests compare it with
// the decoded first segment of issued tokens.
constexpr std::string_view good_header = R"({"typ":"JWT","alg":"HS256"})";

// The access lifetime of 3600 seconds is what the expected refresh lifetime of 36000 is derived
// from.
JwtConfig test_config() { return qx::common::jwt_config_from_secret(std::string(test_secret), 3600); }

using qx::testing::b64url;
using qx::testing::hmac_sha256;

// Signs the given text as it is, without checking that it is JSON or has the right claims. Passing
// another key gives a well-formed token whose signature does not match test_config.
std::string forge(std::string_view header, std::string_view claims, std::string_view key = test_secret) {
  return qx::testing::signed_token(header, claims, key);
}

// Returns the decoded bytes of the segment at a zero-based index: 0 is the header, 1 the claims.
// The index must name a segment that the token has.
std::string decoded_segment(std::string_view token, int index) {
  std::size_t start = 0;
  // Each pass moves the start just past the next dot, so index 1 lands on the first symbol of the
  // claims.
  for (int i = 0; i < index; ++i)
    start = token.find('.', start) + 1;
  // For the last segment no further dot is found; the length is then far too large, and substr
  // cuts it at the end of the token.
  std::string_view segment = token.substr(start, token.find('.', start) - start);
  // Standard base64 through OpenSSL, to check our own encoder independently.
  std::string padded(segment);
  // OpenSSL reads only the standard alphabet, so the two symbols that differ in base64url are
  // mapped back first.
  for (char& c : padded)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Compact tokens leave the padding out, but the block decoder needs a multiple of four symbols.
  // The 71 symbols of the fixed claims, for example, get one '=' to make 72.
  while (padded.size() % 4 != 0)
    padded += '=';
  // Four symbols decode to three bytes, so a buffer as long as the input has room to spare until
  // the real length is known.
  std::string out(padded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each '='.
  // For the fixed claims 72 symbols give 54 bytes, less one is 53, the length of the JSON text.
  out.resize(static_cast<std::size_t>(n) - std::count(padded.begin(), padded.end(), '='));
  return out;
}

// The lifetime in force is computed from the access lifetime when asked for, not read from the
// stored refresh field.
TEST(JwtConfig, RefreshLifetimeIsTenTimesTheAccessLifetime) {
  JwtConfig config = test_config();
  EXPECT_EQ(config.secret->expose(), test_secret);
  EXPECT_EQ(config.access_token_expiration, 3600);
  EXPECT_EQ(config.refresh_token_expiration, 36000);
  EXPECT_EQ(config.refresh_lifetime(), 36000);

  // A configured refresh lifetime is carried but not in force.
  config.refresh_token_expiration = 7;
  EXPECT_EQ(config.refresh_lifetime(), 36000);

  // Ten times either extreme does not fit in 64 bits; the result must stop at the nearest limit
  // and not wrap to the other sign.
  EXPECT_EQ(qx::common::jwt_config_from_secret("s", INT64_MAX).refresh_lifetime(), INT64_MAX);
  EXPECT_EQ(qx::common::jwt_config_from_secret("s", INT64_MIN).refresh_lifetime(), INT64_MIN);
}

// Two default configs must not share a secret, so a token signed under one default config is not
// meant to verify under another.
TEST(JwtConfig, DefaultsHaveAFreshRandomSecretEachTime) {
  JwtConfig a = qx::common::default_jwt_config();
  JwtConfig b = qx::common::default_jwt_config();
  ASSERT_TRUE(a.secret && b.secret);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(a.access_token_expiration, 3600);
  EXPECT_EQ(a.refresh_token_expiration, 36000);
  std::string_view text = a.secret->expose();
  EXPECT_EQ(text.size(), 26U);
  EXPECT_TRUE(qx::objects::parse_id_base32hex(text).has_value());
  // The parse above says nothing about the case of the letters, so the lower-case alphabet is
  // checked separately.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string_view::npos);
}

// Plain formatting and the default JSON form both mask the secret; the real text appears only when
// the caller passes SecretForm::Revealed.
TEST(JwtConfig, SecretIsMaskedWhenPrintedAndRevealedOnlyOnRequest) {
  JwtConfig config = test_config();
  EXPECT_EQ(fmt::format("{}", *config.secret), "***");
  EXPECT_EQ(boost::json::serialize(qx::common::jwt_config_to_json(config)),
            R"({"secret":"***","access_token_expiration":3600,"refresh_token_expiration":36000})");
  EXPECT_EQ(boost::json::serialize(qx::common::jwt_config_to_json(config, qx::common::SecretForm::Revealed)),
            R"({"secret":"quorilex-test-secret","access_token_expiration":3600,"refresh_token_expiration":36000})");
  config.secret.reset();
  // An absent secret is written as null and not as the mask, so masked output still tells whether
  // a secret is configured.
  EXPECT_EQ(boost::json::serialize(qx::common::jwt_config_to_json(config)),
            R"({"secret":null,"access_token_expiration":3600,"refresh_token_expiration":36000})");
}

// With the identifier, expiry and key all fixed, the signature is fixed too, so the whole token
// can be compared as text. A change in member order or spacing would alter the signed bytes and
// break this test, even if the token still decoded.
TEST(AccessToken, HasTheExactCompactForm) {
  TokenClaims claims{*Id::parse(good_jti), now};
  auto token = issue_access_token(test_config(), claims);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
                    "eyJqdGkiOiIwMDBnNDBvNDBrMzBlMjA5MTg1Z28zOGUxcyIsImV4cCI6MTcwMDAwMDAwMH0."
                    "JSvEnDp_xUO__XWokev3BKyQSJGE5Myb4rUfsIT0UBA");
  EXPECT_EQ(decoded_segment(*token, 0), good_header);
  EXPECT_EQ(decoded_segment(*token, 1), R"({"jti":"000g40o40k30e209185go38e1s","exp":1700000000})");
}

TEST(AccessToken, RoundTripsItsClaims) {
  JwtConfig config = test_config();
  // The largest expiry is there for the leeway: adding five seconds to it would overflow, so the
  // decoder has to compare without doing that.
  for (std::int64_t exp : {now, now + 3600, INT64_MAX}) {
    TokenClaims claims{Id::new_id(), exp};
    auto token = issue_access_token(config, claims);
    ASSERT_TRUE(token.has_value());
    auto back = decode_access_token_at(config, *token, now);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, claims);
  }
  // The wall clock too: a token that expires in an hour is good now.
  TokenClaims fresh{
      Id::new_id(),
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
          3600};
  EXPECT_EQ(decode_access_token(config, *issue_access_token(config, fresh)), fresh);
}

// A token is good while its expiry plus five seconds is not before the current time. At now - 5
// the sum equals now and passes; at now - 6 it is one second short and fails.
TEST(AccessToken, ExpiryAllowsFiveSecondsOfLeeway) {
  JwtConfig config = test_config();
  // Issues a token with the given expiry and decodes it at the fixed time, so the expiry is the
  // only thing that decides the outcome.
  auto at = [&](std::int64_t exp) {
    return decode_access_token_at(config, *issue_access_token(config, {Id::new_id(), exp}), now);
  };
  EXPECT_TRUE(at(now).has_value());
  EXPECT_TRUE(at(now - 5).has_value());
  auto expired = at(now - 6);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().code(), 1001);
  EXPECT_EQ(expired.error().message(), "Could not decode JWT token: the token has expired");
}

// A not-before time 999 seconds ahead, an issuer, a subject and unknown members are all let
// through, and the order of members is free. An audience is different: the refusal table below
// shows that it makes a token unacceptable.
TEST(AccessToken, IgnoresClaimsItDoesNotCheck) {
  JwtConfig config = test_config();
  std::string exp = std::to_string(now + 60);
  for (std::string claims : {
           R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + R"(,"nbf":)" + std::to_string(now + 999) + "}",
           R"({"exp":)" + exp + R"(,"jti":"000G40O40K30E209185GO38E1S","iss":"x","sub":"y","extra":[1,{"a":2}]})",
       }) {
    auto claims_back = decode_access_token_at(config, forge(good_header, claims), now);
    ASSERT_TRUE(claims_back.has_value()) << claims << ": " << claims_back.error().message();
    // The second token spells the identifier in upper case, so comparing parsed values shows that
    // both spellings name the same one.
    EXPECT_EQ(claims_back->jti, *Id::parse(good_jti));
    EXPECT_EQ(claims_back->exp, now + 60);
  }
  // Header members other than the algorithm are not checked either.
  EXPECT_TRUE(decode_access_token_at(
                  config,
                  forge(R"({"alg":"HS256","kid":"k"})", R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + "}"),
                  now)
                  .has_value());
}

// Runs a table of bad tokens through the decoder and compares the exact reason for each. Checking
// only for failure would let a case pass because some other check refused it.
TEST(AccessToken, RefusesHostileTokens) {
  JwtConfig config = test_config();
  std::string exp = std::to_string(now + 60);
  std::string good_claims = R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + "}";
  std::string good = forge(good_header, good_claims);
  std::string header_b64 = b64url(good_header);
  std::string claims_b64 = b64url(good_claims);
  // A 32-byte signature takes 43 symbols. The truncated case keeps 39 of them, still a possible
  // length, so its reason depends on the spare bits of the symbol that ends up last; changing
  // good_claims changes the signature and can change that result.
  std::string signature_b64 = good.substr(good.rfind('.') + 1);
  // These two helpers vary one signed part and keep the other good, so the signature matches and
  // the varied part has to be what is refused.
  auto with_claims = [&](std::string_view claims) { return forge(good_header, claims); };
  auto with_header = [&](std::string_view header) { return forge(header, good_claims); };
  // The closing dot keeps an empty third segment. Without it the token would be refused for its
  // number of segments before the algorithm was looked at.
  auto unsigned_token = [&](std::string_view header, std::string_view claims) {
    return b64url(header) + "." + b64url(claims) + ".";
  };
  std::string flipped = good;
  // 'A' stands for six zero bits, so it is a canonical last symbol; a signature changed to end in
  // it passes the base64url check and fails at the comparison.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The last symbol of a 32-byte signature carries 4 bits and 2 zero bits; setting those makes
  // another spelling of the same bytes.
  std::string non_canonical = good;
  {
    static constexpr std::string_view table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The index of a canonical last symbol is a multiple of 4, so setting bit 0 picks a different
    // symbol with the same four data bits: 'E' at 4 would become 'F' at 5.
    non_canonical.back() = table[table.find(non_canonical.back()) | 1];
  }

  // One row of the table: a name for failure messages, the token, and the error text expected
  // without its "Could not decode JWT token" prefix.
  struct Case {
    std::string name;
    std::string token;
    std::string_view reason;
  };
  // The reasons also fix the order of checks. Length comes before the segment count, as the huge
  // token has no dots. The header and its algorithm come before the signature, and the claims are
  // not decoded until the signature has matched: the same bad claims segment ".!!!." gives "the
  // signature is invalid" when unsigned and a base64url error when signed. A repeated member name
  // is refused even inside an unknown nested claim, and an `aud` member is refused whatever its
  // value, null included.
  std::vector<Case> cases = {
      {"empty", "", "the token does not have three segments"},
      {"one segment", "abc", "the token does not have three segments"},
      {"two segments", header_b64 + "." + claims_b64, "the token does not have three segments"},
      {"four segments", good + ".x", "the token does not have three segments"},
      {"only dots", "..", "the header is not valid JSON: incomplete JSON"},
      {"huge", std::string(1 << 20, 'a'), "the token is longer than 8192 bytes"},
      {"header not base64", "@@@." + claims_b64 + "." + signature_b64, "the header is not base64url"},
      {"padded header", header_b64 + "=." + claims_b64 + "." + signature_b64, "the header is not base64url"},
      {"standard base64 signature", header_b64 + "." + claims_b64 + "." + signature_b64 + "+/",
       "the signature is not base64url"},
      {"space in token", header_b64 + ". " + claims_b64 + "." + signature_b64, "the signature is invalid"},
      {"header not JSON", forge("not json", good_claims), "the header is not valid JSON: syntax error"},
      {"header array", with_header(R"(["HS256"])"), "the header is not a JSON object"},
      {"alg none", unsigned_token(R"({"typ":"JWT","alg":"none"})", good_claims), "the algorithm is not accepted"},
      {"alg none signed", with_header(R"({"typ":"JWT","alg":"none"})"), "the algorithm is not accepted"},
      {"alg HS512", with_header(R"({"typ":"JWT","alg":"HS512"})"), "the algorithm is not accepted"},
      {"alg RS256", with_header(R"({"typ":"JWT","alg":"RS256"})"), "the algorithm is not accepted"},
      {"alg lower case", with_header(R"({"alg":"hs256"})"), "the algorithm is not accepted"},
      {"alg missing", with_header(R"({"typ":"JWT"})"), "the algorithm is not accepted"},
      {"alg number", with_header(R"({"alg":256})"), "the algorithm is not accepted"},
      {"alg repeated", with_header(R"({"alg":"none","alg":"HS256"})"),
       "the header is not valid JSON: a member name is repeated"},
      {"crit", with_header(R"({"alg":"HS256","crit":["exp"]})"), "the header requires unsupported extensions"},
      {"other secret", forge(good_header, good_claims, "another-secret"), "the signature is invalid"},
      {"flipped signature", flipped, "the signature is invalid"},
      {"non-canonical signature", non_canonical, "the signature is not base64url"},
      {"empty signature", header_b64 + "." + claims_b64 + ".", "the signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 4), "the signature is not base64url"},
      {"short signature",
       header_b64 + "." + claims_b64 + "." +
           b64url(hmac_sha256(test_secret, header_b64 + "." + claims_b64).substr(0, 31)),
       "the signature is invalid"},
      {"claims changed",
       header_b64 + "." + b64url(R"({"jti":"000g40o40k30e209185go38e1s","exp":9999999999})") + "." + signature_b64,
       "the signature is invalid"},
      {"claims not base64, unsigned", header_b64 + ".!!!." + signature_b64, "the signature is invalid"},
      {"claims not base64, signed", header_b64 + ".!!!." + b64url(hmac_sha256(test_secret, header_b64 + ".!!!")),
       "the claims segment is not base64url"},
      {"claims not JSON", with_claims("{"), "the claims segment is not valid JSON: incomplete JSON"},
      {"claims trailing data", with_claims(good_claims + "{}"), "the claims segment is not valid JSON: extra data"},
      {"claims invalid UTF-8",
       with_claims("{\"jti\":\"000g40o40k30e209185go38e1s\",\"exp\":" + exp + ",\"x\":\"\xff\"}"),
       "the claims segment is not valid JSON: syntax error"},
      {"claims deep", with_claims("{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}"),
       "the claims segment is not valid JSON: too deep"},
      {"claims array", with_claims("[]"), "the claims segment is not a JSON object"},
      {"claims string", with_claims("\"jti\""), "the claims segment is not a JSON object"},
      {"no jti", with_claims(R"({"exp":)" + exp + "}"), "the claim `jti` is missing"},
      {"jti number", with_claims(R"({"jti":1,"exp":)" + exp + "}"), "the claim `jti` is not a string"},
      {"jti short", with_claims(R"({"jti":"000g40o40k30e209185go38e1","exp":)" + exp + "}"),
       "the claim `jti` is not a valid identifier"},
      {"jti bad symbol", with_claims(R"({"jti":"000g40o40k30e209185go38e1z","exp":)" + exp + "}"),
       "the claim `jti` is not a valid identifier"},
      {"jti repeated",
       with_claims(R"({"jti":"000g40o40k30e209185go38e1s","jti":"000g40o40k30e209185go38e1s","exp":)" + exp + "}"),
       "the claims segment is not valid JSON: a member name is repeated"},
      {"no exp", with_claims(R"({"jti":"000g40o40k30e209185go38e1s"})"), "the claim `exp` is missing"},
      {"exp string", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":")" + exp + "\"}"),
       "the claim `exp` is not an integer"},
      {"exp fractional", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + ".5}"),
       "the claim `exp` is not an integer"},
      {"exp float spelling", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":1.7e9})"),
       "the claim `exp` is not an integer"},
      {"exp null", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":null})"),
       "the claim `exp` is not an integer"},
      {"exp negative", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":-1})"), "the claim `exp` is negative"},
      {"exp beyond 64 bits", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":18446744073709551615})"),
       "the claim `exp` is out of range"},
      {"exp repeated", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":1,"exp":)" + exp + "}"),
       "the claims segment is not valid JSON: a member name is repeated"},
      {"nested repeat", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + R"(,"x":{"a":1,"a":2}})"),
       "the claims segment is not valid JSON: a member name is repeated"},
      {"aud string", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + R"(,"aud":"web"})"),
       "the token names an audience"},
      {"aud list", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + R"(,"aud":["a","b"]})"),
       "the token names an audience"},
      {"aud null", with_claims(R"({"jti":"000g40o40k30e209185go38e1s","exp":)" + exp + R"(,"aud":null})"),
       "the token names an audience"},
  };
  // The unaltered token has to pass first; otherwise the refusals below could stem from the shared
  // parts and not from the defect in each row.
  ASSERT_TRUE(decode_access_token_at(config, good, now).has_value());
  for (const auto& [name, token, reason] : cases) {
    auto result = decode_access_token_at(config, token, now);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind, JwtError::Kind::JwtDecodingError) << name;
    EXPECT_EQ(result.error().text, reason) << name;
    // Never read as an internal token either.
    EXPECT_FALSE(decode_internal_token(config, token).has_value()) << name;
  }
}

// Changes an issued token one character at a time and also cuts it at every length short of the
// full one. Neither decoder may accept any of the results.
TEST(AccessToken, EveryAlteredCharacterIsRefused) {
  JwtConfig config = test_config();
  std::string good = *issue_access_token(config, {Id::new_id(), now + 60});
  // Acceptances are summed and checked once at the end, which avoids an assertion for each of the
  // many combinations.
  int accepted = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (char c : std::string_view("Aa0-_.=+/ \0\xff")) {
      // Putting the same character back would leave the token valid and count as a false
      // acceptance.
      if (c == good[i])
        continue;
      std::string altered = good;
      // In the last position a new symbol can spell the same signature bytes: 'a' (26) in place of
      // 'Y' (24) differs only in the spare bits. The strict base64url check is what refuses it.
      altered[i] = c;
      accepted += decode_access_token_at(config, altered, now).has_value();
      accepted += decode_internal_token(config, altered).has_value();
    }
    // Keeps the first i characters, from nothing at all up to one character short of the whole
    // token.
    accepted += decode_access_token_at(config, good.substr(0, i), now).has_value();
  }
  EXPECT_EQ(accepted, 0);
}

// Both configs are refused in both directions, with code 1000 when issuing and code 1001 when
// decoding.
TEST(AccessToken, NeedsANonEmptySecret) {
  JwtConfig no_secret = test_config();
  no_secret.secret.reset();
  JwtConfig empty = qx::common::jwt_config_from_secret("", 3600);
  for (const JwtConfig& config : {no_secret, empty}) {
    auto issued = issue_access_token(config, {Id::new_id(), now});
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), 1000);
    // The clock is 0 and the expiry 1, so the token has not expired and its age cannot be what
    // refuses it.
    auto decoded =
        decode_access_token_at(config, forge(good_header, R"({"jti":"000g40o40k30e209185go38e1s","exp":1})", ""), 0);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code(), 1001);
  }
  EXPECT_EQ(issue_access_token(empty, {Id::new_id(), now}).error().message(),
            "Could not encode JWT token: the key is empty");
}

// Captures what issuing writes to the log and compares it whole, so an added line or field would
// fail the test too.
TEST(TokenLog, NamesTheTokenButNeverItsTextOrTheSecret) {
  std::ostringstream out;
  // The default logger is shared by the whole process, so the old one is kept to be put back
  // afterwards.
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  capture->set_level(spdlog::level::debug);
  // Only the message text is written; a time or level in the line would make an exact comparison
  // impossible.
  capture->set_pattern("%v");
  spdlog::set_default_logger(capture);

  TokenClaims claims{*Id::parse(good_jti), now};
  std::string access = *issue_access_token(test_config(), claims);
  std::array params{PathParam{"worker_id", "w1"}};
  auto request = issue_internal_token(test_config(), "h:1", HttpMethod::get(), "/internal/workers/{worker_id}/message",
                                      params, {}, false);
  // Restored before the checks and before the decode below, so nothing more is captured and no
  // later log call reaches `out` once this test has ended.
  spdlog::set_default_logger(previous);

  // Skips the seven characters of "Bearer " to leave the bare token.
  std::string internal = request->headers.at("authorization").substr(7);
  auto internal_jti = decode_internal_token(test_config(), internal)->jti;
  // The identifier of the internal token is new on each run, so it is read from the token to build
  // the expected text. The doubled braces are format escapes: the log shows the route template,
  // not the path with "w1" filled in.
  EXPECT_EQ(out.str(),
            fmt::format("auth.token.issued jti={} exp={}\n"
                        "auth.internal_token.issued jti={} scope=/api/v1/internal/workers/{{worker_id}}/message\n",
                        good_jti, now, internal_jti));
  EXPECT_EQ(out.str().find(test_secret), std::string::npos);
  // Only the signatures are searched for, because the identifier and expiry are meant to appear in
  // the log.
  EXPECT_EQ(out.str().find(access.substr(access.rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(out.str().find(internal.substr(internal.rfind('.') + 1)), std::string::npos);
}

// Each error keeps its own code and message when turned into a QxError, but all three are reported
// as an internal error, and the original stays available through get_if.
TEST(JwtError, ConvertsAsAnInternalError) {
  struct Case {
    JwtError error;
    std::string_view code;
    std::string_view message;
    std::string_view debug;
  };
  // The first element names its type so that the list's type can be deduced; the later ones can
  // then be plain braces.
  for (const auto& [error, code, message, debug] : {
           Case{JwtError::encoding("bad key"), "JwtError::1000", "Could not encode JWT token: bad key",
                R"(JwtEncodingError("bad key"))"},
           {JwtError::decoding("the signature is invalid"), "JwtError::1001",
            "Could not decode JWT token: the signature is invalid", R"(JwtDecodingError("the signature is invalid"))"},
           {JwtError::internal_token_kind("access"), "JwtError::1002", "Internal token has unexpected kind: access",
            R"(InternalTokenKind("access"))"},
       }) {
    EXPECT_EQ(error.debug(), debug);
    qx::QxError qx = error;
    EXPECT_EQ(qx.domain(), "JwtError");
    EXPECT_EQ(qx.code(), code);
    EXPECT_EQ(qx.api_error(), qx::ApiError::InternalError);
    EXPECT_EQ(qx.message(), message);
    EXPECT_TRUE(qx.get_if<JwtError>());
  }
}

// Issues a token for one call and checks the request built around it, the claims inside it, and
// which calls those claims authorize.
TEST(InternalToken, BindsTheCallItAuthorizes) {
  JwtConfig config = test_config();
  std::string worker = Id::new_id().to_text();
  std::array params{PathParam{"worker_id", worker}};
  auto request =
      issue_internal_token(config, "127.0.0.1:2458", HttpMethod::get(), "/internal/workers/{worker_id}/message", params,
                           {{"content-type", "application/json"}}, false);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  // The caller gives a path without "/api/v1"; issuing adds it to both the URL and the scope. The
  // URL has the worker's value filled in, while the scope keeps the placeholder and the value goes
  // into the bindings.
  EXPECT_EQ(request->url.buffer(), "http://127.0.0.1:2458/api/v1/internal/workers/" + worker + "/message");
  EXPECT_EQ(request->url.path(), "/api/v1/internal/workers/" + worker + "/message");
  EXPECT_EQ(request->method, HttpMethod::get());
  EXPECT_FALSE(request->body);
  // The header passed in is kept, and the authorization header is the one added.
  EXPECT_EQ(request->headers.size(), 2U);
  EXPECT_EQ(request->headers.at("content-type"), "application/json");
  const std::string& authorization = request->headers.at("authorization");
  ASSERT_TRUE(authorization.starts_with("Bearer "));
  std::string token = authorization.substr(7);

  EXPECT_EQ(decoded_segment(token, 0), good_header);
  auto claims = decode_internal_token(config, token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->kind, "internal");
  EXPECT_EQ(claims->method, "GET");
  EXPECT_EQ(claims->scope, "/api/v1/internal/workers/{worker_id}/message");
  EXPECT_EQ(claims->bindings, (std::map<std::string, std::string>{{"worker_id", worker}}));
  // Members in order, no expiry.
  EXPECT_EQ(
      decoded_segment(token, 1),
      R"({"jti":")" + claims->jti.to_text() +
          R"(","kind":"internal","method":"GET","scope":"/api/v1/internal/workers/{worker_id}/message","bindings":{"worker_id":")" +
          worker + R"("}})");

  std::map<std::string, std::string> path_params{{"worker_id", worker}};
  std::string_view route = "/api/v1/internal/workers/{worker_id}/message";
  // Method, route template and parameters must all match exactly. A method in lower case, a route
  // without its prefix, another value, and a missing or an extra parameter are each enough to
  // refuse.
  EXPECT_TRUE(claims->authorizes("GET", route, path_params));
  EXPECT_FALSE(claims->authorizes("POST", route, path_params));
  EXPECT_FALSE(claims->authorizes("get", route, path_params));
  EXPECT_FALSE(claims->authorizes("GET", "/internal/workers/{worker_id}/message", path_params));
  // The value is the same worker identifier, but under another route and another parameter name,
  // so a matching value alone is not enough.
  EXPECT_FALSE(claims->authorizes("GET", "/api/v1/internal/function-versions/{function_version_id}/execute",
                                  {{"function_version_id", worker}}));
  EXPECT_FALSE(claims->authorizes("GET", route, {{"worker_id", Id::new_id().to_text()}}));
  EXPECT_FALSE(claims->authorizes("GET", route, {}));
  EXPECT_FALSE(claims->authorizes("GET", route, {{"worker_id", worker}, {"extra", "x"}}));

  // Never an access token: it has no expiry.
  auto as_access = decode_access_token_at(config, token, now);
  ASSERT_FALSE(as_access.has_value());
  EXPECT_EQ(as_access.error().text, "the claim `exp` is missing");
  // Nor valid under another secret.
  EXPECT_FALSE(decode_internal_token(qx::common::jwt_config_from_secret("other", 3600), token).has_value());
}

TEST(InternalToken, ReplacesPlaceholdersAndBindsEveryParameter) {
  JwtConfig config = test_config();
  // A repeated name and a name without a placeholder in the path show that the URL and the
  // bindings are filled by separate rules.
  std::array params{PathParam{"id", "a1"}, PathParam{"unused", "u"}, PathParam{"id", "b2"}};
  auto request =
      issue_internal_token(config, "server:80", HttpMethod::post(), "/internal/x/{id}/y/{id}", params, {}, true);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  // The first value replaced both placeholders; the later one of the same name wins the binding.
  EXPECT_EQ(request->url.buffer(), "http://server:80/api/v1/internal/x/a1/y/a1");
  EXPECT_TRUE(request->body);
  auto claims = decode_internal_token(config, request->headers.at("authorization").substr(7));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->method, "POST");
  EXPECT_EQ(claims->scope, "/api/v1/internal/x/{id}/y/{id}");
  // `unused` leaves no trace in the URL but is still signed into the bindings, so a later
  // authorizes call has to be given it as well.
  EXPECT_EQ(claims->bindings, (std::map<std::string, std::string>{{"id", "b2"}, {"unused", "u"}}));
}

TEST(InternalToken, EachTokenIsNew) {
  JwtConfig config = test_config();
  std::array params{PathParam{"function_version_id", "v"}};
  // The header is returned by value, so the string outlives the temporary request it is taken
  // from.
  auto issue = [&] {
    return issue_internal_token(config, "h:1", HttpMethod::post(),
                                "/internal/function-versions/{function_version_id}/execute", params, {}, true)
        ->headers.at("authorization");
  };
  std::string a = issue();
  std::string b = issue();
  EXPECT_NE(a, b);
  // The inputs are identical, so the difference comes from the new identifier; being part of the
  // signed text, it changes the signature as well.
  EXPECT_NE(a.substr(a.rfind('.')), b.substr(b.rfind('.')));
  EXPECT_NE(decode_internal_token(config, a.substr(7))->jti, decode_internal_token(config, b.substr(7))->jti);
}

// Header names are matched without regard to case. Of the three headers passed in, both spellings
// of authorization give way to the new one, which leaves two in all.
TEST(InternalToken, ReplacesAnAuthorizationHeaderOfAnyCase) {
  auto request =
      issue_internal_token(test_config(), "h:1", HttpMethod::get(), "/internal/z", {},
                           {{"Authorization", "Basic x"}, {"authorization", "Bearer old"}, {"x-a", "1"}}, false);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->headers.size(), 2U);
  // Base64url of a JSON object that starts with a brace and a quote begins with "ey", which tells
  // the new token from the old value.
  EXPECT_TRUE(request->headers.at("authorization").starts_with("Bearer ey"));
  EXPECT_EQ(request->headers.at("x-a"), "1");
}

// An address that cannot form a URL is reported as a URL error and no request is returned. Port
// 70000 is beyond the limit of 65535, "port" is not a number, and "[::1" lacks its closing
// bracket.
TEST(InternalToken, BadAddressesMintNoToken) {
  for (std::string_view address : {"", "not an address", "host:port", "host:70000", "a b:1", "[::1"}) {
    auto request = issue_internal_token(test_config(), address, HttpMethod::get(), "/internal/z", {}, {}, false);
    ASSERT_FALSE(request.has_value()) << address;
    EXPECT_EQ(request.error().kind, WorkerRequestError::Kind::UrlParse) << address;
    EXPECT_TRUE(request.error().message().starts_with("Error parsing URL: ")) << address;
    qx::QxError qx = request.error();
    EXPECT_EQ(qx.code(), "WorkerRequestError::5000");
    EXPECT_EQ(qx.api_error(), qx::ApiError::InternalError);
  }
  // A bracketed IPv6 address with a port is accepted, so the refusal of "[::1" above is due to the
  // bracket left open.
  EXPECT_TRUE(issue_internal_token(test_config(), "[::1]:2458", HttpMethod::get(), "/internal/z", {}, {}, false));
}

// The address is good and only the key is absent, so the failure comes from signing. The token
// error is wrapped in a request error with its own code, 5001, and its text stays inside the outer
// message.
TEST(InternalToken, SigningFailureIsATokenError) {
  JwtConfig config = test_config();
  config.secret.reset();
  auto request = issue_internal_token(config, "h:1", HttpMethod::get(), "/internal/z", {}, {}, false);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().code(), 5001);
  EXPECT_EQ(request.error().message(),
            "Error minting internal token: Could not encode JWT token: no key is configured");
  EXPECT_EQ(request.error().debug(), R"(Token(JwtEncodingError("no key is configured")))");
}

TEST(InternalToken, RefusesOtherKindsAndMissingMembers) {
  JwtConfig config = test_config();
  std::string jti = R"("jti":"000g40o40k30e209185go38e1s")";
  // This token is complete and correctly signed apart from its kind, so the kind alone causes the
  // refusal, and the error carries the kind that was found.
  auto wrong_kind = decode_internal_token(
      config, forge(good_header, "{" + jti + R"(,"kind":"access","method":"GET","scope":"/s","bindings":{}})"));
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error(), JwtError::internal_token_kind("access"));
  EXPECT_EQ(wrong_kind.error().message(), "Internal token has unexpected kind: access");

  // An expiry, an audience or other members do not matter to internal tokens.
  auto extra = decode_internal_token(
      config,
      forge(good_header,
            "{" + jti + R"(,"kind":"internal","method":"GET","scope":"/s","bindings":{"a":"b"},"exp":1,"aud":"x"})"));
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(extra->bindings.at("a"), "b");

  // A set of claims with one defect and the reason expected for it; the tokens are signed in the
  // loop, so the signature does not hide the defect.
  struct Case {
    std::string claims;
    std::string_view reason;
  };
  for (const auto& [claims, reason] : {
           Case{R"({"kind":"internal","method":"GET","scope":"/s","bindings":{}})", "the claim `jti` is missing"},
           {"{" + jti + R"(,"method":"GET","scope":"/s","bindings":{}})", "the claim `kind` is missing"},
           {"{" + jti + R"(,"kind":"internal","scope":"/s","bindings":{}})", "the claim `method` is missing"},
           {"{" + jti + R"(,"kind":"internal","method":"GET","bindings":{}})", "the claim `scope` is missing"},
           {"{" + jti + R"(,"kind":"internal","method":"GET","scope":"/s"})", "the claim `bindings` is missing"},
           {"{" + jti + R"(,"kind":1,"method":"GET","scope":"/s","bindings":{}})", "the claim `kind` is not a string"},
           {"{" + jti + R"(,"kind":"internal","method":"GET","scope":"/s","bindings":[]})",
            "the claim `bindings` is not an object"},
           {"{" + jti + R"(,"kind":"internal","method":"GET","scope":"/s","bindings":{"a":1}})",
            "a value of the claim `bindings` is not a string"},
           {"{" + jti + R"(,"kind":"internal","method":"GET","scope":"/s","bindings":{"a":"1","a":"2"}})",
            "the claims segment is not valid JSON: a member name is repeated"},
       }) {
    auto result = decode_internal_token(config, forge(good_header, claims));
    ASSERT_FALSE(result.has_value()) << claims;
    // A `kind` that is missing or not a string is an ordinary decoding error. Only a readable
    // string with another value gives the separate error for an unexpected kind.
    EXPECT_EQ(result.error(), JwtError::decoding(std::string(reason))) << claims;
  }
}

// A method may be any name that is a valid HTTP token, not just one from a fixed list, which is
// why "QUERY" is accepted.
TEST(HttpMethod, AcceptsTokensOnly) {
  EXPECT_EQ(HttpMethod::from_name("GET"), HttpMethod::get());
  EXPECT_EQ(HttpMethod::from_name("POST"), HttpMethod::post());
  EXPECT_EQ(HttpMethod::delete_().name(), "DELETE");
  EXPECT_EQ(HttpMethod::from_name("QUERY")->name(), "QUERY");
  // Spaces, line breaks, separators such as '/' and bytes outside ASCII are not token characters.
  // One of them anywhere refuses the whole name, even after a good start such as "GET".
  for (std::string_view bad : {"", "GE T", "GET\r\n", "PO/ST", "\xc3\xa9"})
    EXPECT_FALSE(HttpMethod::from_name(bad).has_value()) << bad;
}

} // namespace tokens_test
