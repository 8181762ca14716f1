/*
 * Tests the read-only view of the embedded web files, mostly over a small hand-made table instead
 * of the real bundle. The table must stay sorted by path, because lookups are binary searches and
 * folders exist only as shared path prefixes. The last test compares the bundle built into the
 * executable with the file on disk.
 */
#include "cli/server/webpage/webpage.h"

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morla::webpage {
namespace {

using detail::EmbeddedFile;
using ::testing::ElementsAre;
using ::testing::Field;

// Sorted by path, like the generated table.
constexpr EmbeddedFile kTree[] = {
    {"dist/a-b.txt", "dash"},
    {"dist/a/x.js", "x"},
    {"dist/assets/app.js", "console.log(1)"},
    {"dist/assets/img/logo.png", "\x89PNG"},
    {"dist/index.html", "<html></html>"},
    {"other.txt", "outside"},
};

// Only whole elements equal to "." or ".." are refused, so "a/..b" and "..." pass.
TEST(ValidPathTest, Table) {
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {".", true},    {"index.html", true}, {"a/b/c", true}, {"", false},       {"/a", false},
      {"a/", false},  {"a//b", false},      {"..", false},   {"a/../b", false}, {"./a", false},
      {"a/.", false}, {"../dist", false},   {"a/..b", true}, {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.name), c.valid) << c.name;
}

TEST(FSTest, StatReadAndSub) {
  // FS keeps a span and copies no entries, so the table must outlive each view made from it; kTree
  // is static.
  FS root = FS::FromFiles(kTree);
  auto dist = root.Sub("dist");
  ASSERT_FALSE(dist.err);
  const FS& fs = dist.value;

  EXPECT_EQ(fs.Stat("."), FS::Kind::kDir);
  EXPECT_EQ(fs.Stat("index.html"), FS::Kind::kFile);
  EXPECT_EQ(fs.Stat("assets"), FS::Kind::kDir);
  EXPECT_EQ(fs.Stat("assets/img"), FS::Kind::kDir);
  EXPECT_EQ(fs.Stat("assets/ap"), FS::Kind::kMissing);  // a prefix of a name is no entry
  EXPECT_EQ(fs.Stat("missing"), FS::Kind::kMissing);
  // other.txt is in the table, but a name with ".." is refused before any lookup, so a view cannot
  // reach above its folder.
  EXPECT_EQ(fs.Stat("../other.txt"), FS::Kind::kMissing);

  EXPECT_EQ(fs.ReadFile("index.html").value_or("?"), "<html></html>");
  EXPECT_FALSE(fs.ReadFile("assets").has_value());
  EXPECT_FALSE(fs.ReadFile("../other.txt").has_value());
  EXPECT_FALSE(fs.ReadFile(".").has_value());

  // Views nest by extending the prefix, here to "dist/assets/", so index.html of the parent is out
  // of reach below.
  auto assets = fs.Sub("assets");
  ASSERT_FALSE(assets.err);
  EXPECT_EQ(assets.value.ReadFile("app.js").value_or("?"), "console.log(1)");
  EXPECT_EQ(assets.value.Stat("img/logo.png"), FS::Kind::kFile);
  EXPECT_EQ(assets.value.Stat("index.html"), FS::Kind::kMissing);

  // Sub fails only for an invalid name. The empty string is one, since the folder itself is called
  // ".".
  EXPECT_TRUE(fs.Sub("../x").err);
  EXPECT_TRUE(fs.Sub("").err);
}

TEST(FSTest, ReadDirSortsNamesAndMarksFolders) {
  auto dist = FS::FromFiles(kTree).Sub("dist");
  ASSERT_FALSE(dist.err);
  // Five paths below dist/ give four entries, as the two under assets/ collapse into one folder.
  auto entries = dist.value.ReadDir(".");
  // "a-b.txt" sorts before "a" in the path table but after it as a name.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[1].name, "a-b.txt");
  EXPECT_FALSE(entries[1].is_dir);
  EXPECT_EQ(entries[2].name, "assets");
  EXPECT_TRUE(entries[2].is_dir);
  EXPECT_EQ(entries[3].name, "index.html");

  EXPECT_THAT(dist.value.ReadDir("assets"),
              ElementsAre(Field(&DirEntry::name, "app.js"), Field(&DirEntry::name, "img")));
  // A file and a missing name both list as empty; Stat is what tells them apart.
  EXPECT_TRUE(dist.value.ReadDir("index.html").empty());
  EXPECT_TRUE(dist.value.ReadDir("missing").empty());
}

TEST(GetWebFSTest, ServesTheBundleOfTheSourceTree) {
  auto web = GetWebFS();
  ASSERT_FALSE(web.err);
  // The embedded bundle: the built front end or the placeholder (see CMakeLists.txt).
  std::ifstream in(std::string(MORLA_WEB_DIST_ROOT) + "index.html", std::ios::binary);
  ASSERT_TRUE(in);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(web.value.ReadFile("index.html").value_or("?"), on_disk);
  EXPECT_EQ(web.value.Stat("."), FS::Kind::kDir);
}

}  // namespace
}  // namespace morla::webpage
