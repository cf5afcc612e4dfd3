/*
 * Checks literal paths against the cleaned, decoded and encoded text they must give. The cleaning
 * results also serve as the reference for the quick check.
 */
#include "http/PathText.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PathText, CleanPathTable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/../../a/", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"//", "/"},
      {"/2024-01-01//tokens", "/2024-01-01/tokens"},
      {"/.hidden/x..y", "/.hidden/x..y"},
  };
  for (const auto& [path, cleaned] : cases) {
    // A closing slash outlives a removed "..": "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
    EXPECT_EQ(cleanPath(path), cleaned) << path;
  }
  // The quick check agrees with the cleaning on every path above, cleaned or
  // not, and on elements that only look like "." or "..".
  std::vector<std::string> paths{"/a/.", "/a/..", "/./", "/a/.b", "/..a/", "/a/b/", "/a/b", "/a//"};
  for (const auto& [path, cleaned] : cases) {
    paths.push_back(path);
    paths.push_back(cleaned);
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(isCleanPath(path), cleanPath(path) == path) << path;
  }
}

TEST(PathText, DecodeAndEncode) {
  // An escaped slash decodes to a plain one, so encoding the result again would not restore "%2F".
  EXPECT_EQ(decodePath("/a%20b/%2F%7e"), "/a b//~");
  // A cut-short or non-hex escape fails the whole path.
  EXPECT_EQ(decodePath("/bad%2"), std::nullopt);
  EXPECT_EQ(decodePath("/bad%zz"), std::nullopt);
  // Escaping works on bytes: "é" is two in UTF-8, so it gives two escapes.
  EXPECT_EQ(encodePath("/a b/\r\n?#%/é"), "/a%20b/%0D%0A%3F%23%25/%C3%A9");
  EXPECT_EQ(encodePath("/v1/tokens-_.~$&+,:;=@"), "/v1/tokens-_.~$&+,:;=@");
}

}  // namespace
}  // namespace corvane
