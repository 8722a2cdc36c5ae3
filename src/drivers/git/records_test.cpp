/*
 * Exercises the store of git signing records and the locked reading and replacing of files. Tests
 * that save records begin with a scoped home, then go through the save, load, list and delete
 * calls, while damaged files are planted by writing into the instances folder directly, past
 * SaveInstance. The LockedRecordFiles tests hold the lock in the main thread and run the second
 * party in another, so the release must come before the join.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "drivers/git/internal.h"
#include "platform/filelock.h"
#include "support/mutate.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::drivers::git {
namespace {

using tolvane::testing::ScopedHome;

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

Instance repoRecord(std::string repo) {
  Instance i;
  i.Repo = std::move(repo);
  i.Keyring = "kr";
  i.Key = "signer";
  i.Format = "x509";
  return i;
}

// An absent record is a success without a value, so callers can tell a repository that was never
// set up from a record that fails to parse. Deleting what is not there succeeds as well, so a
// removal can be repeated.
TEST(Records, NoFolderListsNothingAndLoadsNone) {
  ScopedHome home;
  auto list = ListInstances();
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(list->empty());
  auto one = LoadInstance("/no/such/repo");
  ASSERT_THAT(one, IsOk());
  EXPECT_FALSE(one->has_value());
  auto global = LoadGlobalInstance();
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->has_value());
  EXPECT_TRUE(DeleteInstance("/no/such/repo"));
  EXPECT_TRUE(DeleteGlobalInstance());
}

TEST(Records, FileNamesAndLayout) {
  ScopedHome home;
  EXPECT_EQ(instancesDir(), home.path() + "/git-instances");
  // SHA-256("/src/app") begins with these eight bytes.
  EXPECT_EQ(base::BaseName(instanceFile("/src/app")).size(), 21u);
  // The name follows the exact path text: another case or a subfolder gives another file, so
  // callers must settle on one spelling, as Install does through TopLevel.
  EXPECT_NE(instanceFile("/src/app"), instanceFile("/src/App"));
  EXPECT_NE(instanceFile("/src/app"), instanceFile("/src/app/sub"));

  Instance g;
  g.Global = true;
  g.Keyring = "kr";
  g.Key = "a<b>&c";
  g.Format = "openpgp";
  g.SignerKeyID = "0123456789ABCDEF";
  ASSERT_TRUE(SaveInstance(g));
  // The raw text is compared, which pins field order, indentation and escapes. Unset fields such
  // as the repository are left out, not written empty.
  auto raw = base::ReadFile(globalInstanceFile());
  ASSERT_TRUE(raw);
  EXPECT_EQ(text(*raw),
            "{\n  \"global\": true,\n  \"keyring\": \"kr\",\n  \"key\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"format\": \"openpgp\",\n  \"signerKeyId\": \"0123456789ABCDEF\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(globalInstanceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(instancesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Instance full = repoRecord("/src/app");
  full.UserName = "Alice";
  full.UserEmail = "alice@example.com";
  full.SignerIssuer = "MBYxFDASBgNVBAMMC1Rlc3QgR2l0IENB";
  full.SignerIssuerFingerprint = std::string(64, 'a');
  full.PKS = "https://keys.example.com";
  full.SignerKeyID = "00000000000000AB";
  EXPECT_EQ(marshalInstance(full),
            "{\n  \"repo\": \"/src/app\",\n  \"keyring\": \"kr\",\n  \"key\": \"signer\",\n  \"format\": \"x509\",\n"
            "  \"userName\": \"Alice\",\n  \"userEmail\": \"alice@example.com\",\n"
            "  \"signerIssuer\": \"MBYxFDASBgNVBAMMC1Rlc3QgR2l0IENB\",\n  \"signerIssuerFingerprint\": \"" +
                std::string(64, 'a') +
                "\",\n  \"pks\": \"https://keys.example.com\",\n  \"signerKeyId\": \"00000000000000AB\"\n}");
  auto back = unmarshalInstance(marshalInstance(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(Records, ReaderFoldsCaseIgnoresUnknownAndRefusesWrongKinds) {
  auto r = unmarshalInstance(R"({"REPO":"/r","Keyring":"k","KEY":"x","format":"x509","extra":[1,2]})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Repo, "/r");
  EXPECT_EQ(r->Keyring, "k");
  EXPECT_EQ(r->Key, "x");
  // Wrong kinds for a known field, a top level that is not an object, a cut-off object and empty
  // input must all fail, where the unknown array above was merely skipped.
  for (std::string_view bad : {R"({"global":"yes"})", R"({"repo":5})", "[]", "{", ""}) {
    EXPECT_FALSE(unmarshalInstance(bad)) << bad;
  }
}

TEST(Records, ListSkipsDamageAndSortsGlobalFirst) {
  ScopedHome home;
  // Saved out of order, so the order checked below has to come from the listing.
  ASSERT_TRUE(SaveInstance(repoRecord("/z/last")));
  ASSERT_TRUE(SaveInstance(repoRecord("/a/first")));
  Instance g = repoRecord("");
  g.Global = true;
  ASSERT_TRUE(SaveInstance(g));
  // Saving again replaces the one file.
  Instance again = repoRecord("/a/first");
  again.Key = "second";
  ASSERT_TRUE(SaveInstance(again));

  const std::string dir = instancesDir();
  ASSERT_TRUE(base::WriteFile(instanceFile("/broken"), std::string("{\"repo\": \"/broken\""), 0600));
  // Valid JSON, yet it names no repository and is not global, so it belongs to no setup. The next
  // two entries have the wrong extension and a directory in place of a file.
  ASSERT_TRUE(base::WriteFile(dir + "/bare.json", std::string(R"({"keyring":"k","key":"x","format":"x509"})"), 0600));
  ASSERT_TRUE(base::WriteFile(dir + "/other.txt", marshalInstance(repoRecord("/txt")), 0600));
  ASSERT_TRUE(base::MkdirAll(dir + "/folder.json", 0700));

  auto list = ListInstances();
  ASSERT_THAT(list, IsOk());
  // Four saves made three files, because /a/first was saved twice; the four planted entries add
  // nothing.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].Global);
  EXPECT_EQ((*list)[1].Repo, "/a/first");
  EXPECT_EQ((*list)[1].Key, "second");
  EXPECT_EQ((*list)[2].Repo, "/z/last");

  // The listing passes over the damaged file, but asking for that record by name reports it with
  // its path.
  auto broken = LoadInstance("/broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken, StatusIs(::testing::_,
      ::testing::StartsWith("git: parse instance " + instanceFile("/broken") + ": ")));

  ASSERT_TRUE(DeleteInstance("/z/last"));
  ASSERT_TRUE(DeleteGlobalInstance());
  list = ListInstances();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Repo, "/a/first");
}

TEST(LockedRecordFiles, WriterWaitsForTheLockAndReplacesByRename) {
  tolvane::testing::TempDir dir;
  const std::string path = dir.File("r.json");
  ASSERT_TRUE(writeFileLocked(path, base::AsBytes(std::string_view("old")), 0600));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto holder = base::File::Open(path, O_RDWR);
  ASSERT_TRUE(holder);
  auto lock = platform::FirstByteLock::Acquire(holder->fd());
  ASSERT_TRUE(lock);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(writeFileLocked(path, base::AsBytes(std::string_view("new")), 0600));
    done = true;
  });
  // Time for a writer that ignored the lock to finish. A slow machine cannot make the next check
  // fail wrongly, since a waiting writer cannot finish before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "the write went ahead while another holder had the lock";
  auto still = base::ReadFile(path);
  ASSERT_TRUE(still);
  EXPECT_EQ(text(*still), "old");
  lock->Release();
  writer.join();
  EXPECT_TRUE(done);

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The holder still has the old file open, so its inode number cannot be given to the new one and
  // the comparison holds.
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  auto got = readFileLocked(path);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(text(*got), "new");
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(LockedRecordFiles, ReaderThatWaitedReadsTheReplacement) {
  tolvane::testing::TempDir dir;
  const std::string path = dir.File("r.json");
  ASSERT_TRUE(writeFileLocked(path, base::AsBytes(std::string_view("first")), 0600));
  auto holder = base::File::Open(path, O_RDWR);
  ASSERT_TRUE(holder);
  auto lock = platform::FirstByteLock::Acquire(holder->fd());
  ASSERT_TRUE(lock);
  std::string seen;
  std::thread reader([&] {
    auto got = readFileLocked(path);
    if (got) seen = text(*got);
  });
  // Gives the reader time to open the old file and block on its lock. Reading on through that
  // descriptor would yield "first", so "second" shows that the path was looked at again. A reader
  // that starts late sees "second" anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The lock holder replaces the file, as a writer does, then lets go.
  ASSERT_TRUE(base::WriteFileAtomic(path, base::AsBytes(std::string_view("second")), 0600));
  lock->Release();
  reader.join();
  EXPECT_EQ(seen, "second");
  auto missing = readFileLocked(dir.File("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, StatusIs(base::ErrNotExist));
}

TEST(Records, DamagedRecordsNeverCrashTheReader) {
  Instance full = repoRecord("/src/app");
  full.Global = true;
  full.UserName = "Alice";
  full.SignerIssuer = "MBYxFDASBgNVBAMMC1Rlc3QgR2l0IENB";
  full.PKS = "https://keys.example.com";
  const std::string seed = marshalInstance(full);
  uint64_t rng = 40;
  // The parse result is discarded on purpose: a mutation may still be valid JSON, so the only
  // demand is that the reader returns.
  tolvane::testing::ForEachMutation(
      base::AsBytes(seed), ++rng, tolvane::testing::RobustnessIterations(2000),
      [&](const tolvane::testing::Mutation& m) {
        (void)unmarshalInstance(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
      },
      false);
  // Deep nesting is refused, not recursed into.
  EXPECT_FALSE(unmarshalInstance(std::string(100000, '[')));
}

}  // namespace
}  // namespace tolvane::drivers::git
