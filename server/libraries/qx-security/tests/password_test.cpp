// Password hashing: settings, PHC layout, published vectors, verification and malformed strings.

#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "qx/objects/types/basic/password.hpp"
#include "qx/security/password.hpp"
#include "qx/testing/async.hpp"

namespace password_test {

using namespace std::string_literals;
using qx::security::Argon2Algorithm;
using qx::security::Argon2Params;
using qx::security::hash_password;
using qx::security::hash_password_with_salt;
using qx::security::PasswordError;
using qx::security::PasswordHashingConfig;
using qx::security::verify_password;

// Cheap settings for tests that do not look at the cost.
PasswordHashingConfig cheap() {
  PasswordHashingConfig c;
  // One MiB is 1,024 KiB, so strings made with these settings carry m=1024,t=1,p=1. Algorithm,
  // version, parallelism and output length keep their defaults.
  c.memory_cost_mib = 1;
  c.time_cost = 1;
  return c;
}

TEST(PasswordHashing, DefaultsGiveTheDocumentedLayout) {
  auto a = hash_password(PasswordHashingConfig{}, "correct horse");
  auto b = hash_password(PasswordHashingConfig{}, "correct horse");
  ASSERT_TRUE(a && b);
  // The size adds up as 31 characters up to the salt, 22 for a 16-byte salt, one dollar sign and
  // 43 for a 32-byte hash: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  EXPECT_TRUE(
      std::regex_match(*a, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *a;
  EXPECT_NE(*a, *b) << "every hash takes a fresh salt";
  // The result holds either a bool or an error, so comparing with true fails on a refused string
  // as well as on a mismatch.
  EXPECT_EQ(verify_password(*a, "correct horse"), true);
  EXPECT_EQ(verify_password(*b, "correct horse"), true);
}

TEST(PasswordHashing, AlgorithmAndVersionAppearInTheString) {
  struct Case {
    std::string algorithm;
    std::uint32_t version;
    std::string prefix;
  };
  for (const Case& c :
       {Case{"argon2i", 16, "$argon2i$v=16$m=1024,t=1,p=1$"}, Case{"argon2d", 19, "$argon2d$v=19$m=1024,t=1,p=1$"},
        Case{"argon2id", 16, "$argon2id$v=16$m=1024,t=1,p=1$"}}) {
    // Each round starts from fresh settings, so nothing of the previous case carries over.
    auto config = cheap();
    config.algorithm = c.algorithm;
    config.version = c.version;
    auto h = hash_password(config, "pw");
    ASSERT_TRUE(h) << c.algorithm;
    EXPECT_TRUE(h->starts_with(c.prefix)) << *h;
    EXPECT_EQ(verify_password(*h, "pw"), true) << *h;
    // The passwords differ only in the case of one letter. A mismatch has to be the value false,
    // not an error.
    EXPECT_EQ(verify_password(*h, "pW"), false) << *h;
  }
}

TEST(PasswordHashing, InvalidSettingsAreRefusedInOrder) {
  struct Case {
    PasswordHashingConfig config;
    PasswordError::Kind kind;
    std::string message;
  };
  // Applies one change to otherwise default settings, so a refusal can only come from the fields
  // that the change touches.
  auto with = [](auto change) {
    PasswordHashingConfig c;
    change(c);
    return c;
  };
  // Where a case breaks two settings, the expected kind or message shows which check comes first.
  // The memory cost of 4194304 MiB equals 2^32 KiB, one more than a 32-bit count can hold.
  const Case cases[] = {
      {with([](auto& c) { c.algorithm = "Argon2id"; }), PasswordError::Kind::UnknownAlgorithm,
       "Invalid configuration: unknown password hashing algorithm. Valid values: argon2d, argon2i, argon2id (default)"},
      {with([](auto& c) {
         // Algorithm and version are both unknown here, and the algorithm has to be the one
         // reported.
         c.algorithm = "bcrypt";
         c.version = 7;
       }),
       PasswordError::Kind::UnknownAlgorithm, ""},
      {with([](auto& c) { c.version = 18; }), PasswordError::Kind::UnknownVersion,
       "Invalid configuration: unknown password hashing version. Valid values: 16, 19 (default)"},
      {with([](auto& c) {
         // With both costs at zero, the complaint must be about memory, which places that check
         // before the time cost.
         c.memory_cost_mib = 0;
         c.time_cost = 0;
       }),
       PasswordError::Kind::InvalidParameters,
       "Invalid configuration: invalid password hashing parameters: memory cost is too small"},
      {with([](auto& c) { c.memory_cost_mib = 4194304; }), PasswordError::Kind::InvalidParameters, ""},
      {with([](auto& c) {
         // The time cost has to be reported before the missing threads.
         c.time_cost = 0;
         c.parallelism_cost = 0;
       }),
       PasswordError::Kind::InvalidParameters,
       "Invalid configuration: invalid password hashing parameters: time cost is too small"},
      {with([](auto& c) { c.parallelism_cost = 0; }), PasswordError::Kind::InvalidParameters,
       "Invalid configuration: invalid password hashing parameters: not enough threads"},
      {with([](auto& c) {
         // 16777216 lanes is one above Argon2's limit of 2^24 - 1. At 8 KiB a lane they need
         // 134,217,728 KiB, and 200000 MiB gives 204,800,000 KiB, so the memory check passes and
         // only the lane count is left to refuse.
         c.memory_cost_mib = 200000;
         c.parallelism_cost = 16777216;
       }),
       PasswordError::Kind::InvalidParameters,
       "Invalid configuration: invalid password hashing parameters: too many threads"},
      {with([](auto& c) {
         // Argon2 needs at least 8 KiB per lane: 129 lanes need 1,032 KiB, but 1 MiB gives 1,024.
         // With 128 lanes it would just fit.
         c.memory_cost_mib = 1;
         c.parallelism_cost = 129;
       }),
       PasswordError::Kind::InvalidParameters,
       "Invalid configuration: invalid password hashing parameters: memory cost is too small"},
      {with([](auto& c) { c.kdf_len = 3; }), PasswordError::Kind::InvalidParameters, ""},
  };
  for (const auto& c : cases) {
    auto params = c.config.hasher();
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().kind, c.kind) << params.error().message();
    // An empty message in a case means that only the kind of error is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(params.error().message(), c.message);
    }
    // Hashing with the same settings must fail with the same kind as building the parameters
    // alone.
    auto h = hash_password(c.config, "pw");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, c.kind);
  }
  // The unchanged defaults must be accepted, otherwise the refusals above would prove nothing
  // about the changed fields.
  EXPECT_TRUE(PasswordHashingConfig{}.hasher());
}

TEST(PasswordHashing, PublishedVectorsAreReproducedAndVerified) {
  // Vectors of the Argon2 reference test suite: password "password", salt "somesalt", t=2, 64 MiB, one lane.
  struct Case {
    Argon2Algorithm algorithm;
    std::uint32_t version;
    std::string phc;
  };
  // The second string has no v= field and must still verify, so a missing field has to be read as
  // version 16.
  const Case cases[] = {
      {Argon2Algorithm::Argon2i, 0x13,
       "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA"},
      {Argon2Algorithm::Argon2i, 0x10,
       "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ"},
      {Argon2Algorithm::Argon2id, 0x13,
       "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_password(c.phc, "password"), true) << c.phc;
    EXPECT_EQ(verify_password(c.phc, "passwore"), false) << c.phc;
    if (c.version != 0x13)
      continue; // version 16 strings carry no version field, which the library no longer writes
    // These parameters take memory in KiB, unlike the MiB of the configuration: 65536 KiB, two
    // passes, one lane and 32 bytes of output. With the salt fixed, the whole string can be
    // compared exactly.
    Argon2Params p{c.algorithm, c.version, 65536, 2, 1, 32};
    EXPECT_EQ(hash_password_with_salt(p, "password", "somesalt"), c.phc);
  }
}

TEST(PasswordHashing, EmptyPasswordHashesLikeAnyOther) {
  auto h = hash_password(cheap(), "");
  ASSERT_TRUE(h);
  EXPECT_EQ(verify_password(*h, ""), true);
  // A single space must not count as empty, so a password may not be trimmed before hashing.
  EXPECT_EQ(verify_password(*h, " "), false);
}

TEST(PasswordHashing, OutputLengthFollowsKdfLenAndVerificationReadsItBack) {
  auto config = cheap();
  config.kdf_len = 64;
  auto h = hash_password(config, "pw");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->substr(h->rfind('$') + 1).size(), 86u); // 64 bytes in unpadded base64
  // The string has no length field and verification gets no settings, so the 64 bytes can only be
  // learned from the last segment.
  EXPECT_EQ(verify_password(*h, "pw"), true);
  EXPECT_EQ(verify_password(*h, "px"), false);
}

TEST(PasswordHashing, MalformedStringsAreRefusedWithoutCrashing) {
  auto good = hash_password(cheap(), "pw");
  ASSERT_TRUE(good);
  // The last two cases damage a valid string. One swaps the final character for a dollar sign; the
  // other puts a NUL at index 10, right after "$argon2id$", where code that stops at a NUL would
  // see only the start.
  const std::string cases[] = {
      "",
      "$",
      "plain text",
      "$bcrypt$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$",
      "$argon2id$v=19$m=1024,t=1,p=1$",
      "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ",
      "$argon2id$v=19$m=abc,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=1024,t=0,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=1024,t=1,p=0$c29tZXNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=1024,t=1,p=1$c2E$aGFzaGhhc2hoYXNoaGFzaA",         // salt shorter than 8 bytes
      "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$aGE",                    // hash shorter than 4 bytes
      "$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHQ$!!!!",                   // not base64
      "$argon2id$v=99$m=1024,t=1,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", // unknown version
      good->substr(0, good->size() - 1) + "$",
      std::string(*good).insert(10, 1, '\0'),
  };
  for (const auto& phc : cases) {
    auto r = verify_password(phc, "pw");
    ASSERT_FALSE(r) << phc;
    // Zero costs inside a stored string also count as a malformed hash here, not as the
    // InvalidParameters that the same values give in a configuration.
    EXPECT_EQ(r.error().kind, PasswordError::Kind::MalformedHash) << phc << " " << r.error().message();
    // The error text must not repeat the password that was tried.
    EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
  }
}

long minor_faults_of_this_thread() {
  rusage usage{};
  // RUSAGE_THREAD counts the calling thread alone, so this has to be called on the thread being
  // measured. Minor faults are pages supplied without reading from disk.
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

TEST(PasswordHashing, AThreadKeepsItsHashingMemoryBetweenHashes) {
  // At the default cost a hash fills 19 MiB, about 4,900 pages: once the thread has hashed, the next
  // hashes and verifications find that memory in place.
  std::thread([] {
    // A new thread has not hashed yet, so this first hash takes the faults of filling the memory
    // before counting starts.
    auto first = hash_password(PasswordHashingConfig{}, "pw");
    ASSERT_TRUE(first);
    const long before = minor_faults_of_this_thread();
    auto second = hash_password(PasswordHashingConfig{}, "pw");
    EXPECT_EQ(verify_password(*first, "pw"), true);
    EXPECT_EQ(verify_password(*first, "px"), false);
    const long faults = minor_faults_of_this_thread() - before;
    ASSERT_TRUE(second);
    // Without reuse, the three computations would touch about 3 x 4,864 = 14,592 pages of 4 KiB,
    // so the limit of 1000 leaves room for unrelated faults and still catches even one refill.
    EXPECT_LT(faults, 1000) << "page faults of one hash and two verifications";
  }).join();
}

TEST(PasswordHashing, AwaitableFormRunsOnTheHashingThreads) {
  qx::security::HashingPool pool(2, 0);
  auto caller = std::this_thread::get_id();
  std::thread::id worker;
  std::string hash;
  auto result = qx::testing::run_async([&]() -> boost::asio::awaitable<int> {
    auto h = co_await qx::security::hash_password_on(pool, cheap(), qx::security::PasswordCopy("secret"s));
    // This is read after the co_await, so it names the thread the coroutine resumed on, not the
    // one that hashed.
    worker = std::this_thread::get_id();
    // The ASSERT macros use a plain return, which a coroutine does not allow, so failure travels
    // out as the result 1.
    if (!h)
      co_return 1;
    hash = *h;
    co_return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(verify_password(hash, "secret"), true);
  EXPECT_EQ(verify_password(hash, "Secret"), false);
  EXPECT_EQ(worker, caller) << "the caller resumes on its own executor";
  pool.join();
}

// Where a copy of a password ends or is moved from, none of its characters stays: the object left
// and the string a copy took its text from are wiped, and a long text's buffer moves over whole.
TEST(PasswordCopy, LeavesNoCharactersOfThePasswordBehind) {
  using qx::security::PasswordCopy;
  // The search leaves out the first character: emptying a string may overwrite only that byte with
  // a NUL, and the rest of the password would still be there to find.
  const auto holds = [](const void* bytes, std::size_t size, std::string_view password) {
    return std::string_view(static_cast<const char*>(bytes), size).find(password.substr(1)) != std::string_view::npos;
  };
  const std::string short_password = "hunter2!";
  const std::string long_password = "a passphrase longer than any string keeps inside itself";
  {
    // The object is built inside a plain byte array, so its bytes can still be examined once it
    // has been destroyed. Only the short text is tried, because a long one would sit in a heap
    // buffer that is already freed by then.
    alignas(PasswordCopy) std::byte storage[sizeof(PasswordCopy)];
    std::construct_at(reinterpret_cast<PasswordCopy*>(storage), short_password);
    std::destroy_at(reinterpret_cast<PasswordCopy*>(storage));
    EXPECT_FALSE(holds(storage, sizeof storage, short_password)) << "a copy that ended";
  }
  for (const std::string& password : {short_password, long_password}) {
    alignas(PasswordCopy) std::byte storage[sizeof(PasswordCopy)];
    auto* first = std::construct_at(reinterpret_cast<PasswordCopy*>(storage), password);
    const char* text = first->view().data();
    PasswordCopy second(std::move(*first));
    EXPECT_EQ(second.view(), password);
    // Only a heap buffer can change owner and keep its address. A short text kept inside the
    // string object has to be copied to the new one.
    if (password.size() > short_password.size()) {
      EXPECT_EQ(second.view().data(), text) << "the long text was copied";
    }
    EXPECT_FALSE(holds(storage, sizeof storage, password)) << "the copy moved from, " << password.size();
    // Objects built with construct_at are not destroyed by scope, and a moved-from one still needs
    // its destructor run.
    std::destroy_at(first);
  }
  std::string given = short_password;
  PasswordCopy taken(std::move(given));
  EXPECT_EQ(taken.view(), short_password);
  // The scan covers the capacity, not the size, because a moved-from string may report size zero
  // while the old characters remain in its buffer.
  EXPECT_FALSE(holds(given.data(), given.capacity(), short_password)) << "the string the text came from";
}

// A request's password handed to the hashing work through its text leaves nothing behind in the
// value it came from, and the work hashes that very text.
TEST(PasswordCopy, HandedOverFromARequestsPasswordLeavesItWiped) {
  using qx::objects::Password;
  using qx::security::PasswordCopy;
  const std::string password = "hunter2!";
  alignas(Password) std::byte storage[sizeof(Password)];
  Password* given = std::construct_at(reinterpret_cast<Password*>(storage), Password::try_from(password).value());
  qx::security::HashingPool pool(1, 0);
  std::string hash;
  auto result = qx::testing::run_async([&]() -> boost::asio::awaitable<int> {
    auto h = co_await qx::security::hash_password_on(pool, cheap(), PasswordCopy(std::move(*given).take()));
    if (!h)
      co_return 1;
    hash = *h;
    co_return 0;
  });
  // Joining first means no hashing thread is still at work when the storage is examined.
  pool.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(verify_password(hash, password), true);
  // The bytes are checked while the password object still exists, so the wipe must come from
  // handing the text over and not from the destructor.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(storage), sizeof storage).find(password.substr(1)),
            std::string_view::npos);
  std::destroy_at(given);
}

} // namespace password_test
