/*
 * Pins the exact texts that errors show to people and hand to the interface, from the plain
 * prefix-and-text form to the ready-made errors for particular failures. Service errors go through
 * two stages: code and message are joined into one text, and a text of that form is then searched
 * for signs of missing ACL support or refused access, which swaps in a friendlier message. Helpers
 * that reject bad input are checked by catching the error they throw. The tests share no state and
 * can run in any order.
 */
#include "base/app_error.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quelt {
namespace {

using Kind = AppError::Kind;

TEST(AppError, DisplayFormOfEveryKind) {
  struct Case {
    Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Kind::ProfileNotFound, "Profile not found: x", "ProfileNotFound(\"x\")"},
      {Kind::ProfileExists, "Profile already exists: x", "ProfileExists(\"x\")"},
      {Kind::InvalidCredentials, "Invalid credentials: x", "InvalidCredentials(\"x\")"},
      {Kind::ConnectionFailed, "Connection failed: x", "ConnectionFailed(\"x\")"},
      {Kind::S3Error, "S3 error: x", "S3Error(\"x\")"},
      {Kind::AccessDenied, "Access Denied: x", "AccessDenied(\"x\")"},
      {Kind::KeychainError, "Keychain error: x", "KeychainError(\"x\")"},
      {Kind::IoError, "IO error: x", "IoError(\"x\")"},
      {Kind::SerializationError, "Serialization error: x", "SerializationError(\"x\")"},
      {Kind::ConfigError, "Configuration error: x", "ConfigError(\"x\")"},
      {Kind::InvalidContent, "Invalid content: x", "InvalidContent(\"x\")"},
      {Kind::Sync, "x", "Sync(\"x\")"},
  };
  for (std::size_t tag = 0; tag < std::size(cases); ++tag) {
    const auto& c = cases[tag];
    // The row's index must equal the enumerator's number, so the table has to follow the order of
    // the enum. A kind inserted in the middle shifts the later numbers and fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), tag);
    const AppError e(c.kind, "x");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(e.to_interface(), nlohmann::json(c.display));
  }
}

TEST(AppError, EmptyTextKeepsPrefixAndSyncCopiesText) {
  EXPECT_EQ(AppError::io("").display(), "IO error: ");
  std::string text = "The sign-in expired. Sign in again.";
  const AppError e = make_sync_error(text);
  // Emptying the source string shows that the error holds its own copy and not a view of the
  // caller's text.
  text.clear();
  EXPECT_EQ(e.kind(), Kind::Sync);
  EXPECT_EQ(e.display(), "The sign-in expired. Sign in again.");
}

TEST(AppError, ConversionsFromSystemAndJsonErrors) {
  // Asking for the size of a file that does not exist is a portable way to get a real system
  // error; this overload reports it through the error code and does not throw.
  const auto missing = std::filesystem::temp_directory_path() / "quelt-no-such-file-for-test";
  std::error_code ec;
  (void)std::filesystem::file_size(missing, ec);
  ASSERT_TRUE(ec);
  const AppError io = AppError::from_io(ec);
  EXPECT_EQ(io.kind(), Kind::IoError);
  // A match at position 0 is a prefix test. The rest of the text comes from the system and varies,
  // so it is only required not to be empty.
  EXPECT_EQ(io.display().rfind("IO error: ", 0), 0u);
  EXPECT_GT(io.text().size(), 0u);

  try {
    // An opening brace alone is an unfinished object, so parsing throws and control goes to the
    // handler.
    const auto parsed = nlohmann::json::parse("{");
    FAIL() << parsed;
  } catch (const nlohmann::json::exception& je) {
    const AppError e = AppError::from_json(je);
    EXPECT_EQ(e.kind(), Kind::SerializationError);
    EXPECT_EQ(e.text(), je.what());
  }
}

TEST(S3ErrorText, CodeAndMessageFallbacks) {
  EXPECT_EQ(s3_service_error_text("NoSuchKey", "The key does not exist"), "NoSuchKey: The key does not exist");
  EXPECT_EQ(s3_service_error_text("AccessDenied", std::nullopt), "AccessDenied: Request failed");
  // The S3 gateway we test against sends an empty <Message/>: it counts as missing.
  EXPECT_EQ(s3_service_error_text("AccessDenied", ""), "AccessDenied: Request failed");
  // With no code the generic name S3Error takes its place, so the result still has the form of
  // code, colon and message.
  EXPECT_EQ(s3_service_error_text(std::nullopt, std::nullopt), "S3Error: Request failed");
}

TEST(AclClassification, PhrasesCaseAndPrecedence) {
  const std::string unsupported =
      "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs "
      "disabled.";
  const std::string denied = "Your credentials do not allow viewing or changing ACL permissions for this object.";
  struct Case {
    const char* text;
    const char* kind;  // nullptr: no class
  };
  // Phrases match anywhere in the text and in either case: XNotImplemented and STATUS CODE: 403
  // are both recognised. When both classes fit, unsupported wins over access denied, so the order
  // of the checks matters. A 503 must not be taken for a refusal.
  const Case cases[] = {
      {"AccessControlListNotSupported: The bucket does not allow ACLs", "unsupported"},
      {"NotImplemented: Request failed", "unsupported"},
      {"XNotImplemented", "unsupported"},
      {"MethodNotAllowed: Request failed", "unsupported"},
      {"service said: ACLs are not supported", "unsupported"},
      {"AccessDenied: Request failed", "access_denied"},
      {"unhandled error: STATUS CODE: 403", "access_denied"},
      {"Forbidden", "access_denied"},
      {"http 403", "access_denied"},
      {"not implemented, and access denied too", "unsupported"},
      {"NoSuchKey: Request failed", nullptr},
      {"HTTP 503 Service Unavailable", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cls = classify_acl_error(c.text);
    if (!c.kind) {
      EXPECT_FALSE(cls.has_value());
      // A text without a class is passed on unchanged inside an S3 error, even when it is empty.
      EXPECT_EQ(acl_text_to_app_error(c.text), AppError::s3(c.text));
      continue;
    }
    ASSERT_TRUE(cls.has_value());
    EXPECT_EQ(cls->kind, c.kind);
    const std::string& message = std::string(c.kind) == "unsupported" ? unsupported : denied;
    EXPECT_EQ(cls->message, message);
    EXPECT_EQ(acl_text_to_app_error(c.text), AppError::s3(message));
  }
}

TEST(SharedConstructors, ExactTexts) {
  EXPECT_EQ(retry_download_error("timeout").display(), "S3 error: Retry download failed: timeout");
  EXPECT_EQ(not_utf8_text_error().display(),
            "Invalid content: This object is not readable as UTF-8 text. Download it to inspect locally.");
  EXPECT_EQ(missing_backup_key_error().display(),
            "The key of this encrypted backup is not on this computer. Import its key file under Restore.");
  EXPECT_EQ(private_key_open_error("/k/id_ed25519", "denied").display(),
            "The private key /k/id_ed25519 could not be opened: denied");
  EXPECT_EQ(remote_write_error("broken pipe").display(), "Could not write: broken pipe");
  EXPECT_EQ(for_example_suffix(std::string("a.txt")), " (for example a.txt)");
  EXPECT_EQ(for_example_suffix(std::nullopt), "");
  EXPECT_EQ(default_sort_field(std::nullopt), "name");
  EXPECT_EQ(default_sort_field(std::string("size")), "size");

  // Zero is the smallest valid size, as empty objects exist; the first value refused is -1.
  EXPECT_EQ(checked_object_size(0, "b", "k"), 0u);
  try {
    checked_object_size(-1, "b", "a/k");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "S3 error: S3 returned an invalid negative size for s3://b/a/k");
  }

  const std::optional<int> none;
  try {
    require_active_profile(none);
    // Reached only if the call above did not throw, so a helper that quietly accepts the missing
    // value fails the test.
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Profile not found: No active profile");
  }
  EXPECT_EQ(require_active_profile(std::optional<int>(7)), 7);

  try {
    require_download_destination(std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "IO error: Missing download destination. Queue the download again.");
  }
}

TEST(SmallConversions, RegionAndTextComparisons) {
  using O = std::optional<std::string>;
  struct Case {
    O a, b;
    O region;
    bool differs;
  };
  // The first value counts only when it is set: unset against eu-west-1 gives no region and no
  // difference, while eu-west-1 against unset gives eu-west-1 and true. Swapping the arguments
  // therefore changes the answer.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "eu-west-1", std::nullopt, false},
      {"eu-west-1", std::nullopt, "eu-west-1", true},
      {"eu-west-1", "eu-west-1", std::nullopt, false},
      {"eu-west-1", "us-east-1", "eu-west-1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_if_different(c.a, c.b), c.region);
    EXPECT_EQ(text_differs_if_set(c.a, c.b), c.differs);
  }
}

}  // namespace
}  // namespace quelt
