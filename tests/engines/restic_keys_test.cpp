#include "engines/restic/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "s3/crypto.hpp"

namespace quelt::engines {
namespace {

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const std::string kKey = "q2Hn0Xy3bJb0r7a8HtPq6T0v2zq5m1dF4Ykqz6c8Ab0";

TEST(BackupKeys, NewKeysAre43UrlSafeCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string key = new_backup_key();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_not_of(kBase64UrlAlphabet), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BackupKeys, FingerprintIs16UpperCaseGroupsOfTheLabelledDigest) {
  // SHA-256 of "quelt-data/key-fingerprint/v1", a zero byte and nothing: the empty key.
  EXPECT_EQ(key_fingerprint(""), key_fingerprint(" \t\n"));
  const std::string fp = key_fingerprint(kKey);
  ASSERT_EQ(fp.size(), 79u);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(fp[i], '-') << i;
    } else {
      EXPECT_NE(std::string_view("0123456789ABCDEF").find(fp[i]), std::string_view::npos) << i;
    }
  }
  EXPECT_NE(key_fingerprint(kKey.substr(1)), fp);
  EXPECT_NE(key_fingerprint(""), fp);
}

TEST(BackupKeys, OuterWhiteSpaceIsIgnoredInnerKept) {
  const std::vector<std::string> same = {" " + kKey, kKey + "\r\n", "\t" + kKey + " ", "\u00a0" + kKey + "\u2003"};
  for (const auto& variant : same) {
    EXPECT_EQ(key_fingerprint(variant), key_fingerprint(kKey)) << variant;
    EXPECT_EQ(derive_engine_password(variant), derive_engine_password(kKey)) << variant;
  }
  const std::string inner = kKey.substr(0, 20) + " " + kKey.substr(20);
  EXPECT_NE(key_fingerprint(inner), key_fingerprint(kKey));
  EXPECT_NE(derive_engine_password(inner), derive_engine_password(kKey));
}

TEST(BackupKeys, EnginePasswordIsStableUrlSafeAndNotTheKey) {
  const std::string password = derive_engine_password(kKey);
  EXPECT_EQ(password.size(), 43u);
  EXPECT_EQ(password.find_first_not_of(kBase64UrlAlphabet), std::string::npos);
  EXPECT_NE(password, kKey);
  EXPECT_EQ(derive_engine_password(""), derive_engine_password(""));
  EXPECT_EQ(derive_engine_password("").size(), 43u);
  // Every repository depends on the derivation constant and the label: a fixed key keeps its
  // password (and its fingerprint) in every build.
  EXPECT_EQ(password, "Y61GEB1TJNw9V-aY5RZEvnFvi0WsCUXUVTYESheZ72o");
  EXPECT_EQ(key_fingerprint(kKey),
            "A162-2105-5003-BC38-AE0D-1AA8-395C-4D45-0C58-2D59-8736-4A97-F9D0-CB66-D405-5D7F");
  EXPECT_NE(password, derive_engine_password(new_backup_key()));
}

TEST(BackupKeys, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(s3::base64url_unpadded(in), out) << in;
}

}  // namespace
}  // namespace quelt::engines
