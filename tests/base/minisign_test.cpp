// The minisign reader and check against fixtures made with Debian's minisign: key A signed the
// file "quelt update\n" prehashed (minisign's default) and in the older whole-file form; key B
// signed it too.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "base/minisign.hpp"

namespace quelt {
namespace {

// The final newline is part of the signed bytes; the "file cut" row drops just that.
constexpr std::string_view kFile = "quelt update\n";
// The tables below repeat the second line as literals, whole, cut short and with its last
// character changed, so a new key means editing those too.
constexpr std::string_view kKeyA =
    "untrusted comment: minisign public key 45AFCC58F8D7783C\n"
    "RWQ8eNf4WMyvRXKREdZHuTGP+qjZPLJ2eomSSNm5sCk/CzjnVZwHu35h\n";
constexpr std::string_view kKeyB =
    "untrusted comment: minisign public key F367679BA5AF5881\n"
    "RWSBWK+lm2dn86NoxkxljAbvOZHIgT5VqTfRdHlQwAqoLQfI8blq9Gfj\n";
// Four lines: a comment, the signature, the trusted comment and the global signature that also
// covers the trusted comment. Rows below search this text for pieces such as "release 9.9.9",
// "RUQ8" and "QKtfah/9", so a regenerated signature needs those pieces updated as well.
constexpr std::string_view kPrehashedByA =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ8eNf4WMyvRQ0082Y9gjM8ivysn3Gup/eTJJRmI1B/uFLG0ge2t/x2oo8ItsycaWaAdwYCqRJY1MRPPpsQrFzVIUmVYfgmVQc=\n"
    "trusted comment: release 9.9.9\n"
    "QKtfah/9gYeIG0R/Sw43y5MujhYbS5XOyIF8/QplZid7Fzt5QGVdnNMiV+rL5nHt0BF891Jrn5CvCshagKrYDA==\n";
constexpr std::string_view kLegacyByA =
    "untrusted comment: signature from minisign secret key\n"
    "RWQ8eNf4WMyvRWx9JaUy19FF0dk4ZnTCUcbNCJfpB6yFwVf7NlitiN/VVfj2mc2wfwp8sLwTnHFbQAm6pdviWSx3xTldsCFP8AY=\n"
    "trusted comment: legacy 9.9.9\n"
    "xBrzk3F/W4hQ4w8Cq1+kpPwubFd1RnZWpOPSU7wxIqULnx22cOsvPHulVFvPl5wlRmzaAj4ymc4fJeoVPu5FAw==\n";
constexpr std::string_view kPrehashedByB =
    "untrusted comment: signature from minisign secret key\n"
    "RUSBWK+lm2dn81MF5X8U00IboZePek/+p4YGztFFSs23sPGA+AIw5hBpnmLL3Q3UrRAWxOo46/Sug+UGWoHy5N9NnIwguAvwWAo=\n"
    "trusted comment: other\n"
    "Z3chRwN54LC+1q6mpqo6CdHOBe8/8XI+lOiESsbxFPhI5jQxuj5r6mTS/pGwcFdVnE+m8vFaIQ3Tu6bbGAFJAA==\n";

// Changes the first match only. The text must contain from: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  s.replace(s.find(from), from.size(), to);
  return s;
}

struct VerifyCase {
  std::string name;
  std::string key;
  std::string signature;
  std::string file;
  // Empty: verifies; otherwise a piece of the error.
  std::string error;
};

TEST(Minisign, VerifiesOnlyTheSignedFileWithTheSigningKey) {
  // The refusals are told apart by their message. A changed or shortened file "does not match",
  // with one row for each signature form; a signature by key B is reported as "another key" before
  // the file is blamed. With the trusted comment edited, the file's own signature still holds and
  // only the global signature fails, hence "forged comment".
  const std::vector<VerifyCase> cases = {
      {"prehashed", std::string(kKeyA), std::string(kPrehashedByA), std::string(kFile), ""},
      {"legacy whole-file", std::string(kKeyA), std::string(kLegacyByA), std::string(kFile), ""},
      {"key line alone", "RWQ8eNf4WMyvRXKREdZHuTGP+qjZPLJ2eomSSNm5sCk/CzjnVZwHu35h", std::string(kPrehashedByA),
       std::string(kFile), ""},
      {"CRLF lines", replace(kKeyA, "\n", "\r\n"), replace(kPrehashedByA, "\n", "\r\n"), std::string(kFile), ""},
      {"file changed", std::string(kKeyA), std::string(kPrehashedByA), "quelt updatE\n", "does not match"},
      {"file cut", std::string(kKeyA), std::string(kLegacyByA), "quelt update", "does not match"},
      {"another key", std::string(kKeyA), std::string(kPrehashedByB), std::string(kFile), "another key"},
      {"trusted comment changed", std::string(kKeyA), replace(kPrehashedByA, "release 9.9.9", "release 9.9.8"),
       std::string(kFile), "forged comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parse_minisign_key(c.key);
    // Has to be an ASSERT, because the key is dereferenced below.
    ASSERT_TRUE(key.has_value()) << key.error();
    const auto signature = parse_minisign_signature(c.signature);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    // The same check of the bytes in memory and of a file on disk, read in pieces or mapped.
    testing::TempDir dir;
    testing::write_text(dir / "package", c.file);
    // The file check takes an open descriptor, not a path, and the test closes it before any later
    // assertion can leave the loop.
    const int fd = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto on_disk = verify_minisign_file(*key, *signature, fd);
    ::close(fd);
    // Both routes must agree on the verdict and, for a refusal, on the same piece of the error
    // text.
    for (const auto& verified : {verify_minisign(*key, *signature, c.file), on_disk}) {
      if (c.error.empty()) {
        // The streamed message is evaluated only when the check fails, so error() is not read on a
        // success.
        EXPECT_TRUE(verified.has_value()) << verified.error();
      } else {
        ASSERT_FALSE(verified.has_value());
        EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
      }
    }
  }
}

TEST(Minisign, RefusesTextsThatAreNotKeysOrSignatures) {
  // The comment line may be left out, as the "key line alone" row above shows, but if present it
  // needs its exact prefix, and no third line may follow. The last row is a well-formed signature
  // line, which must not pass for a key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"empty", ""},
      {"comment without the untrusted prefix", replace(kKeyA, "untrusted comment:", "comment:")},
      {"three lines", std::string(kKeyA) + "RWQ8\n"},
      {"not Base64", "RWQ8eNf4WMyvRXKREdZHuTGP+qjZPLJ2eomSSNm5sCk/CzjnVZwHu35!"},
      {"Base64 of the wrong length", "RWQ8eNf4WMyvRXKREdZHuTGP"},
      {"a signature line", "RUQ8eNf4WMyvRQ0082Y9gjM8ivysn3Gup/eTJJRmI1B/uFLG0ge2t/x2oo8ItsycaWaAdwYCqRJY1MRPPpsQrFzVIUmVYfgmVQc="},
  };
  for (const auto& [name, text] : keys) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_minisign_key(text).has_value());
  }
  // The rows mostly spoil one thing in a signature that otherwise parses. "three lines" cuts the
  // text where the global signature starts. "short global signature" removes eight characters,
  // which is six bytes, so the rest is still valid Base64 and the length has to give it away.
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"empty", ""},
      {"three lines", std::string(kPrehashedByA.substr(0, kPrehashedByA.rfind("QKtf")))},
      {"no trusted comment prefix", replace(kPrehashedByA, "trusted comment: ", "comment: ")},
      {"unknown algorithm", replace(kPrehashedByA, "RUQ8", "RVQ8")},
      {"short global signature", replace(kPrehashedByA, "QKtfah/9", "")},
      {"blank inside Base64", replace(kPrehashedByA, "RUQ8eNf4", "RUQ8 eNf4")},
  };
  for (const auto& [name, text] : signatures) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_minisign_signature(text).has_value());
  }
}

}  // namespace
}  // namespace quelt
