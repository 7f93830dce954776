// The registry's sealed store over a temporary tunnels directory, with a fake keychain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/codec.h"
#include "fake_keychain.h"
#include "tunnel/registry.h"
#include "vault/vault.h"

namespace ordaline {
namespace {

namespace fs = std::filesystem;

// A keychain item in the stored form, used by tests that seal files themselves and need boot to
// read the same key.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Every storeBoot warning starts with this text. The failing step's error follows, then a closing
// parenthesis.
const std::string kWarning = "the tunnel will not come back by itself after a reboot (";

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// lstat reports a symbolic link itself rather than its target. The 07777 mask keeps the permission
// bits plus setuid, setgid and sticky.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// kc installs the fake keychain for the whole test, so every vaultKey call goes to it. The tunnels
// directory sits two levels below a fresh root and is not created here, so tests can watch
// storeBoot create it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vault-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "Application Support" / "tunnels";
    reg.dir = dir.string();
    // Log lines are collected in order, so tests can compare the exact sequence.
    reg.logf = [this](std::string_view line) { logs.emplace_back(line); };
  }
  void TearDown() override { fs::remove_all(root); }

  // A sealed file for name under the keychain's current key.
  void seal(const std::string& file, const std::string& name, std::string_view text) {
    // Takes whatever key the fake keychain yields now. With kc.item set to kKey, this is the same
    // key bootConfigs will use later.
    auto key = vaultKey();
    ASSERT_FALSE(key.err) << key.err.message();
    auto data = sealText(key.value, name, text);
    ASSERT_FALSE(data.err);
    fs::create_directories(dir);
    // Writes the sealed bytes directly, without going through storeBoot.
    writeFile(dir / file, std::string_view(reinterpret_cast<const char*>(data.value.data()),
                                           data.value.size()));
  }

  // Copies each restored secret text into a plain string map ordered by name, for easy comparison.
  std::map<std::string, std::string> boot() {
    std::map<std::string, std::string> plain;
    for (auto& [name, text] : reg.bootConfigs()) plain[name] = std::string(text.view());
    return plain;
  }

  fakeKeychain kc;
  fs::path root;
  fs::path dir;
  tunnels reg;
  std::vector<std::string> logs;
};

TEST_F(StoreTest, PathsJoinTheDirectory) {
  // Each path is the directory, the tunnel name, then .sealed or .conf.
  EXPECT_EQ(reg.sealedPath("wg0"), (dir / "wg0.sealed").string());
  EXPECT_EQ(reg.confPath("wg0"), (dir / "wg0.conf").string());
  // With a trailing slash on the directory, "/x/" and "a" give "/x/a.sealed", with no doubled
  // slash.
  reg.dir = "/x/";
  EXPECT_EQ(reg.sealedPath("a"), "/x/a.sealed");
}

TEST_F(StoreTest, StoreBootSealsWithOwnerOnlyModesAndLeavesNoPlainOrTemporaryCopy) {
  const std::string text = "[Interface]\nPrivateKey = very-secret\n";
  // An empty string means the text was sealed without a warning.
  EXPECT_EQ(reg.storeBoot("wg0", text), "");
  // Both the tunnels directory and its parent are created with mode 0700.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
  EXPECT_EQ(modeOf(dir / "wg0.sealed"), 0600u);
  // Sealing writes NAME.sealed.tmp first and renames it over NAME.sealed, so no temporary file is
  // left.
  EXPECT_FALSE(fs::exists(dir / "wg0.sealed.tmp"));
  std::string data = readFile(dir / "wg0.sealed");
  // The keychain started empty, so a new key was made, and the file is the text length plus 32
  // bytes.
  EXPECT_EQ(data.size(), text.size() + 32);
  EXPECT_EQ(data.find("very-secret"), std::string::npos);
  // The text comes back under its name and nothing is logged.
  EXPECT_EQ(boot(), (std::map<std::string, std::string>{{"wg0", text}}));
  EXPECT_TRUE(logs.empty());
}

// An existing directory keeps its mode: 0750 is not tightened to 0700.
TEST_F(StoreTest, StoreBootLeavesAnExistingDirectoryAsItIs) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0750);
  EXPECT_EQ(reg.storeBoot("wg0", "x"), "");
  EXPECT_EQ(modeOf(dir), 0750u);
}

TEST_F(StoreTest, TheNewestTextReplacesTheSealedCopy) {
  EXPECT_EQ(reg.storeBoot("wg0", "first"), "");
  EXPECT_EQ(reg.storeBoot("wg0", "second"), "");
  EXPECT_EQ(boot()["wg0"], "second");
}

// The valid item is replaced by text that is not a key and the add of a new one fails, so no key
// is available. The warning ends in the add's error plus ")", and the older sealed copy is
// removed.
TEST_F(StoreTest, AFailedSealingRemovesTheOlderCopy) {
  ASSERT_EQ(reg.storeBoot("wg0", "old"), "");
  kc.item = "no longer a key";
  kc.addErr = Error("security -i: exit status 1");
  EXPECT_EQ(reg.storeBoot("wg0", "new"), kWarning + "security -i: exit status 1)");
  EXPECT_FALSE(fs::exists(dir / "wg0.sealed"));
}

TEST_F(StoreTest, StoreBootWarningsNameTheFailedStep) {
  // The directory cannot be made: a file stands in its way.
  fs::create_directories(dir.parent_path());
  writeFile(dir, "in the way");
  std::string warning = reg.storeBoot("wg0", "x");
  EXPECT_EQ(warning.rfind(kWarning + "mkdir " + dir.string() + ": ", 0), 0u) << warning;
  fs::remove(dir);

  // The rename fails: a directory holds the sealed file's name. The temporary file stays.
  fs::create_directories(dir / "wg0.sealed" / "full");
  warning = reg.storeBoot("wg0", "x");
  EXPECT_EQ(warning.rfind(kWarning + "rename ", 0), 0u) << warning;
  EXPECT_TRUE(fs::exists(dir / "wg0.sealed.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "wg0.sealed"));

  // The temporary file cannot be opened for writing.
  fs::remove_all(dir / "wg0.sealed");
  fs::remove(dir / "wg0.sealed.tmp");
  // A directory at wg1.sealed.tmp makes the open fail, and the warning names that path.
  fs::create_directories(dir / "wg1.sealed.tmp" / "x");
  warning = reg.storeBoot("wg1", "x");
  EXPECT_EQ(warning.rfind(kWarning + "open " + (dir / "wg1.sealed.tmp").string(), 0), 0u)
      << warning;
}

TEST_F(StoreTest, ALeftoverTemporaryFileIsTruncated) {
  fs::create_directories(dir);
  // A 1000-byte leftover yields a 37-byte result (5 + 32), so the temporary file is opened with
  // truncation and not just overwritten from the start.
  writeFile(dir / "wg0.sealed.tmp", std::string(1000, 'z'));
  EXPECT_EQ(reg.storeBoot("wg0", "short"), "");
  EXPECT_EQ(readFile(dir / "wg0.sealed").size(), 5u + 32u);
}

TEST_F(StoreTest, ForgetBootRemovesBothCopies) {
  ASSERT_EQ(reg.storeBoot("wg0", "x"), "");
  writeFile(dir / "wg0.conf", "plain");
  writeFile(dir / "wg1.sealed", "other tunnel");
  // forgetBoot removes the sealed and the plain copy of one name only. An unknown name is accepted
  // without complaint.
  reg.forgetBoot("wg0");
  reg.forgetBoot("never-there");
  EXPECT_FALSE(fs::exists(dir / "wg0.sealed"));
  EXPECT_FALSE(fs::exists(dir / "wg0.conf"));
  EXPECT_TRUE(fs::exists(dir / "wg1.sealed"));
}

TEST_F(StoreTest, WipeRemoveZeroesTheFileBeforeRemovingIt) {
  fs::create_directories(dir);
  // A second hard link keeps the data visible after the name is gone.
  writeFile(dir / "wg0.conf", "PrivateKey = secret");
  // The hard link shares the data. After wipeRemove it reads 19 NUL bytes, the length of
  // "PrivateKey = secret", so the bytes were overwritten in place before the name was removed.
  fs::create_hard_link(dir / "wg0.conf", root / "witness");
  wipeRemove((dir / "wg0.conf").string());
  EXPECT_FALSE(fs::exists(dir / "wg0.conf"));
  EXPECT_EQ(readFile(root / "witness"), std::string(19, '\0'));
}

TEST_F(StoreTest, WipeRemoveRemovesALinkButNotWhatItPointsTo) {
  fs::create_directories(dir);
  writeFile(root / "target", "keep me");
  // wipeRemove removes the symbolic link itself and leaves the target's contents as they were.
  fs::create_symlink(root / "target", dir / "wg0.conf");
  wipeRemove((dir / "wg0.conf").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "wg0.conf")));
  EXPECT_EQ(readFile(root / "target"), "keep me");
  wipeRemove((dir / "missing").string());  // nothing there: nothing happens
}

// A base is returned only when text ends with the suffix and is strictly longer: ".sealed" cut by
// ".sealed" gives nothing, and so does "" cut by "", while "a" cut by "" gives "a".
TEST(CutSuffixTest, FoundOnlyWhenLongerThanTheSuffix) {
  struct cut {
    std::string text, suffix;
    std::optional<std::string> base;
  } cases[] = {
      {"wg0.sealed", ".sealed", "wg0"},
      {".sealed", ".sealed", std::nullopt},
      {"wg0.sealed.tmp", ".sealed", std::nullopt},
      {"wg0.conf", ".sealed", std::nullopt},
      {"a.conf.conf", ".conf", "a.conf"},
      {"", "", std::nullopt},
      {"a", "", "a"},
  };
  for (const auto& c : cases) {
    auto base = cutSuffix(c.text, c.suffix);
    // Converts the result to an optional string so it can be compared with the expected value.
    EXPECT_EQ(base ? std::optional<std::string>(*base) : std::nullopt, c.base) << c.text;
  }
}

// Only files ending in .sealed whose names are 1 to 15 characters of letters, digits and the
// symbols used here are read. A 16-character name, a space, an empty name and other suffixes are
// all skipped.
TEST_F(StoreTest, BootConfigsReadsOnlyWellNamedSealedFiles) {
  kc.item = kKey;
  seal("wg0.sealed", "wg0", "zero");
  seal("Z_=+.-9.sealed", "Z_=+.-9", "symbols");
  seal("fifteen-chars-x.sealed", "fifteen-chars-x", "fifteen");
  seal("sixteen-chars-xy.sealed", "sixteen-chars-xy", "too long");
  seal("has space.sealed", "has space", "space");
  seal(".sealed", "", "no name");
  seal("wg1.sealed.tmp", "wg1", "leftover");
  seal("wg2.sealed.bak", "wg2", "other suffix");
  writeFile(dir / "wg0.dns", "{}");
  EXPECT_EQ(boot(), (std::map<std::string, std::string>{
                        {"wg0", "zero"}, {"Z_=+.-9", "symbols"}, {"fifteen-chars-x", "fifteen"}}));
  // Skipped names are passed over without any log line.
  EXPECT_EQ(logs, std::vector<std::string>{});
}

TEST_F(StoreTest, BootConfigsLogsFilesThatDoNotOpenInByteOrderAndKeepsThem) {
  kc.item = kKey;
  seal("wg0.sealed", "wg0", "good");
  // b.sealed holds data sealed under the name wg0, so it fails authentication when opened as b.
  seal("b.sealed", "wg0", "copied from wg0");
  writeFile(dir / "B.sealed", "garbage");
  writeFile(dir / "a.sealed", "ORD1short");
  EXPECT_EQ(boot(), (std::map<std::string, std::string>{{"wg0", "good"}}));
  // Failures are logged in byte order of the file names, so "B" comes before "a" and "b", and the
  // files stay on disk.
  EXPECT_EQ(logs, (std::vector<std::string>{"restore B: not a sealed tunnel",
                                            "restore a: sealed tunnel too short",
                                            "restore b: sealed tunnel does not open"}));
  EXPECT_TRUE(fs::exists(dir / "B.sealed"));
  EXPECT_TRUE(fs::exists(dir / "b.sealed"));
}

TEST_F(StoreTest, ANewKeyLeavesOldSealedFilesUnopened) {
  kc.item = kKey;
  seal("wg0.sealed", "wg0", "under the old key");
  // The item becomes text that is not a key and adds may replace it. boot then makes a new key and
  // stores it, so the file sealed under the old key no longer opens.
  kc.item = "lost";
  kc.addReplaces = true;
  EXPECT_TRUE(boot().empty());
  EXPECT_EQ(logs, (std::vector<std::string>{"restore wg0: sealed tunnel does not open"}));
  EXPECT_NE(kc.item, "lost");
}

TEST_F(StoreTest, NoUsableKeyLogsEverySealedFile) {
  kc.item = kKey;
  seal("a.sealed", "a", "1");
  seal("b.sealed", "b", "2");
  // With an unusable item and an add that refuses to replace it, each sealed file is logged with
  // the add's error and kept.
  kc.item = "invalid";  // and the add refuses to replace it
  EXPECT_TRUE(boot().empty());
  EXPECT_EQ(logs,
            (std::vector<std::string>{"restore a: security: error: the item already exists",
                                      "restore b: security: error: the item already exists"}));
  EXPECT_TRUE(fs::exists(dir / "a.sealed"));
}

// A .conf file with a valid name is sealed over any existing sealed copy and then wiped: the
// witness reads 13 NUL bytes, the length of "migrated text". A name that is not valid is left
// alone, and new sealed files get mode 0600.
TEST_F(StoreTest, ALegacyPlainCopyIsSealedOverTheSealedOneAndDestroyed) {
  kc.item = kKey;
  seal("wg0.sealed", "wg0", "older sealed text");
  writeFile(dir / "wg0.conf", "migrated text");
  fs::create_hard_link(dir / "wg0.conf", root / "witness");
  writeFile(dir / "new.conf", "only plain");
  writeFile(dir / "not valid!.conf", "ignored");
  EXPECT_EQ(boot(),
            (std::map<std::string, std::string>{{"wg0", "migrated text"}, {"new", "only plain"}}));
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(fs::exists(dir / "wg0.conf"));
  EXPECT_FALSE(fs::exists(dir / "new.conf"));
  EXPECT_TRUE(fs::exists(dir / "not valid!.conf"));
  EXPECT_EQ(readFile(root / "witness"), std::string(13, '\0'));
  EXPECT_EQ(modeOf(dir / "new.sealed"), 0600u);

  // The next start reads the sealed copies alone.
  logs.clear();
  // After migration the plain files are gone, so the same result now comes from the sealed files
  // alone.
  EXPECT_EQ(boot(),
            (std::map<std::string, std::string>{{"wg0", "migrated text"}, {"new", "only plain"}}));
}

// Sealing fails, but the plain text is still returned once and logged with the "migrate wg0: "
// prefix. The plain copy is wiped anyway and no sealed file is written.
TEST_F(StoreTest, AMigrationThatCannotSealStillBringsTheTunnelBackOnce) {
  fs::create_directories(dir);
  writeFile(dir / "wg0.conf", "plain text that does not even parse");
  kc.addErr = Error("keychain locked");
  EXPECT_EQ(boot(),
            (std::map<std::string, std::string>{{"wg0", "plain text that does not even parse"}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"migrate wg0: " + kWarning + "keychain locked)"}));
  EXPECT_FALSE(fs::exists(dir / "wg0.conf"));
  EXPECT_FALSE(fs::exists(dir / "wg0.sealed"));
}

TEST_F(StoreTest, AnUnreadableLegacyEntryStaysWhereItIs) {
  // A directory named wg0.conf cannot be read as a file, so it is skipped without a log line and
  // left in place.
  fs::create_directories(dir / "wg0.conf" / "inside");
  EXPECT_TRUE(boot().empty());
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(fs::is_directory(dir / "wg0.conf" / "inside"));
}

// bootConfigs asks for the key even when the tunnels directory does not exist, so the keychain
// ends up holding a base64 item that decodes to 32 bytes.
TEST_F(StoreTest, TheFirstStartCreatesTheKeyEvenWithNothingToRestore) {
  EXPECT_TRUE(boot().empty());  // the directory does not even exist
  ASSERT_TRUE(kc.item);
  auto key = base64Decode(*kc.item);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace ordaline
