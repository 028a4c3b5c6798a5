#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ipc_dictionary.hpp"
#include "request_handler.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace certwarden {
namespace {

using platform::ipc::Dictionary;
using platform::ipc::Entries;
using Arguments = std::vector<std::string>;

const std::string kLowerSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kUpperSha1 = "0123456789ABCDEF0123456789ABCDEF01234567";

// CommandRecord: what the recording runner saw of the one command a request ran.
struct CommandRecord {
  std::string path;
  Arguments arguments;
  std::string fileContent;  // for "add-certificates": the PEM file as the command saw it
  mode_t fileMode = 0;
};

struct ReplyCase {
  const char* name;
  Entries request;
  Entries reply;
  std::optional<Arguments> command;  // the arguments of the command, when one runs
};

class ReplyTableTest : public ::testing::TestWithParam<ReplyCase> {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }

  test::TempDir tmp_;
};

// isTemporaryPemPath: <dir>/tarvel-proxy-ca-<UUID in upper case>.pem.
bool isTemporaryPemPath(const std::string& path, const std::string& dir) {
  const std::string prefix = dir + "/tarvel-proxy-ca-";
  if (!path.starts_with(prefix) || !path.ends_with(".pem") || path.size() != prefix.size() + 36 + 4) {
    return false;
  }
  const std::string uuid = path.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

const CommandOutput kOutput{5, "ignored", "security: some failure\n"};

TEST_P(ReplyTableTest, AnswersAsTheProtocolSays) {
  std::optional<CommandRecord> record;
  auto run = [&](const std::string& path, const Arguments& arguments) {
    EXPECT_FALSE(record.has_value()) << "a second command ran";
    record = CommandRecord{path, arguments, {}, 0};
    if (arguments.front() == "add-certificates") {
      struct stat info {};
      EXPECT_EQ(::stat(arguments.back().c_str(), &info), 0);
      record->fileMode = info.st_mode & 07777;
      std::ostringstream content;
      content << std::ifstream(arguments.back()).rdbuf();
      record->fileContent = content.str();
    }
    return kOutput;
  };
  Dictionary reply;
  fillReply(Dictionary(GetParam().request), reply, run);
  EXPECT_EQ(reply.entries(), GetParam().reply);

  ASSERT_EQ(record.has_value(), GetParam().command.has_value());
  if (!record) {
    return;
  }
  EXPECT_EQ(record->path, "/usr/bin/security");
  const Arguments& expected = *GetParam().command;
  if (expected.front() == "add-certificates") {
    ASSERT_EQ(record->arguments.size(), 4u);
    EXPECT_EQ(Arguments(record->arguments.begin(), record->arguments.end() - 1),
              Arguments(expected.begin(), expected.end() - 1));
    EXPECT_TRUE(isTemporaryPemPath(record->arguments.back(), tmp_.path())) << record->arguments.back();
    EXPECT_EQ(record->fileContent, std::get<std::string>(GetParam().request.at("pem")));
    EXPECT_EQ(record->fileMode, 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the PEM file outlived the command";
  } else {
    EXPECT_EQ(record->arguments, expected);
  }
}

Entries deleteRequest(std::string pem, std::string sha1) {
  return {{"verb", std::string("delete")}, {"pem", std::move(pem)}, {"sha1", std::move(sha1)}};
}

Entries refused(const char* error) { return {{"ok", false}, {"error", std::string(error)}}; }

const Entries kCommandReply{
    {"ok", true}, {"code", std::int64_t{5}}, {"stderr", std::string("security: some failure\n")}};

Arguments deleteArguments(const std::string& sha1) {
  return {"delete-certificate", "-Z", sha1, "/Library/Keychains/System.keychain"};
}

std::vector<ReplyCase> replyCases() {
  const std::string proxy = test::proxyCa().pem;
  const std::string other = test::otherCertificate().pem;
  const std::string notSha1 = "not a fingerprint";
  return {
      {"MissingVerb", {}, refused("missing verb"), std::nullopt},
      {"VerbThatIsNotAString", {{"verb", std::int64_t{1}}}, refused("missing verb"), std::nullopt},
      {"Status", {{"verb", std::string("status")}}, {{"ok", true}, {"version", std::int64_t{1}}}, std::nullopt},
      {"StatusWithOtherKeys",
       {{"verb", std::string("status")}, {"pem", std::string("x")}, {"ok", false}},
       {{"ok", true}, {"version", std::int64_t{1}}},
       std::nullopt},
      {"CapitalisedStatus", {{"verb", std::string("Status")}}, refused("unknown verb"), std::nullopt},
      {"UpperCaseStatus", {{"verb", std::string("STATUS")}}, refused("unknown verb"), std::nullopt},
      {"OtherVerb", {{"verb", std::string("trust-set")}}, refused("unknown verb"), std::nullopt},
      {"ImportWithoutPem", {{"verb", std::string("import")}}, refused("missing pem"), std::nullopt},
      {"ImportWithPemNotAString",
       {{"verb", std::string("import")}, {"pem", true}},
       refused("missing pem"),
       std::nullopt},
      {"ImportOfAnotherCertificate",
       {{"verb", std::string("import")}, {"pem", other}},
       refused("certificate is not the Tarvel proxy CA"),
       std::nullopt},
      {"ImportOfTheProxyCa",
       {{"verb", std::string("import")}, {"pem", proxy}},
       kCommandReply,
       Arguments{"add-certificates", "-k", "/Library/Keychains/System.keychain", "<temporary file>"}},
      {"DeleteWithoutPem",
       {{"verb", std::string("delete")}, {"sha1", kUpperSha1}},
       refused("missing pem"),
       std::nullopt},
      {"DeleteChecksThePemBeforeTheFingerprint", deleteRequest(other, notSha1),
       refused("certificate is not the Tarvel proxy CA"), std::nullopt},
      {"DeleteWithoutSha1", {{"verb", std::string("delete")}, {"pem", proxy}}, refused("missing sha1"), std::nullopt},
      {"DeleteWithUpperCaseSha1", deleteRequest(proxy, kUpperSha1), kCommandReply, deleteArguments(kUpperSha1)},
      {"DeleteWithLowerCaseSha1IsUpperCased", deleteRequest(proxy, kLowerSha1), kCommandReply,
       deleteArguments(kUpperSha1)},
      {"DeleteWithFullwidthDigitsIsUpperCased", deleteRequest(proxy, "\uff10\uff41\uff46\uff21" + kUpperSha1.substr(4)),
       kCommandReply, deleteArguments("\uff10\uff21\uff26\uff21" + kUpperSha1.substr(4))},
      {"DeleteWithLigatureThatUpperCasesToTwoDigits", deleteRequest(proxy, "\ufb00" + kLowerSha1.substr(2)),
       kCommandReply, deleteArguments("FF" + kUpperSha1.substr(2))},
      {"DeleteWithSharpSIsNotHex", deleteRequest(proxy, "\u00df" + kLowerSha1.substr(2)),
       refused("sha1 is not a 40-char hex fingerprint"), std::nullopt},
      {"DeleteWith39Digits", deleteRequest(proxy, kLowerSha1.substr(1)),
       refused("sha1 is not a 40-char hex fingerprint"), std::nullopt},
      {"DeleteWith41Digits", deleteRequest(proxy, kLowerSha1 + "0"), refused("sha1 is not a 40-char hex fingerprint"),
       std::nullopt},
      {"DeleteWithNonHexLetter", deleteRequest(proxy, "g" + kLowerSha1.substr(1)),
       refused("sha1 is not a 40-char hex fingerprint"), std::nullopt},
      {"DeleteWithColonSeparatedFingerprint",
       deleteRequest(proxy, "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67"),
       refused("sha1 is not a 40-char hex fingerprint"), std::nullopt},
      {"DeleteWithIllFormedUtf8", deleteRequest(proxy, "\xff" + kLowerSha1.substr(1)),
       refused("sha1 is not a 40-char hex fingerprint"), std::nullopt},
  };
}

INSTANTIATE_TEST_SUITE_P(Requests, ReplyTableTest, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyTable, ImportWhoseTemporaryFileCannotBeWrittenGetsAnEmptyReply) {
  test::TempDir tmp;
  ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  bool ran = false;
  Dictionary reply;
  fillReply(Dictionary(Entries{{"verb", std::string("import")}, {"pem", test::proxyCa().pem}}), reply,
            [&](const std::string&, const Arguments&) {
              ran = true;
              return CommandOutput{};
            });
  EXPECT_TRUE(reply.empty());
  EXPECT_FALSE(ran);
}

TEST(ReplyTable, ImportAndDeleteReportAToolThatCannotBeStarted) {
  // /usr/bin/security does not exist on this machine: the command is tried and reported.
  test::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (const Entries& request : {Entries{{"verb", std::string("import")}, {"pem", test::proxyCa().pem}},
                                 deleteRequest(test::proxyCa().pem, kLowerSha1)}) {
    Dictionary reply;
    fillReply(Dictionary(request), reply);
    EXPECT_TRUE(reply.getBool("ok"));
    EXPECT_EQ(reply.getInt64("code"), 127);
    EXPECT_EQ(reply.getString("stderr"), "/usr/bin/security: No such file or directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace certwarden
