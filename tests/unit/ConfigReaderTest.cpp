/*
 * Writes small config files into a temporary directory, reads them back through a reader and
 * checks how the format is chosen, how errors are worded and which source answers a lookup. A
 * bound option beats the file and the file beats a default; what decides is whether a source has
 * the key, not whether its value is usable. One fixture helper returns a loaded reader, to which
 * tests add options and defaults afterwards; the other returns just the error of a read.
 */
#include "process/ConfigReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TempDir.h"

namespace corvane {
namespace {

class ConfigReaderTest : public ::testing::Test {
 protected:
  /// Reads a file of the given name and content; an error fails the test.
  ConfigReader readFile(std::string_view name, std::string_view content) {
    ConfigReader reader;
    reader.setConfigFile(directory_.write(name, content));
    const Error error = reader.readInConfig();
    // `ASSERT_FALSE` cannot be used in a function that returns a value. After a failed read the
    // test is therefore marked as failed but goes on with the reader as it is.
    EXPECT_FALSE(error) << name << ": " << error.message();
    return reader;
  }

  // Takes the path as it stands and creates nothing, so a test can also pass a missing file, a
  // folder or a name without an extension.
  Error readError(const std::string& path) {
    ConfigReader reader;
    reader.setConfigFile(path);
    return reader.readInConfig();
  }

  test::TempDir directory_;
};

TEST_F(ConfigReaderTest, PicksTheFormatByExtension) {
  const struct {
    const char* name;
    const char* content;
  } files[] = {
      {"c.json", R"({"Port": 8000})"},
      {"c.toml", "port = 8000\n"},
      {"c.yaml", "port: 8000\n"},
      {"c.yml", "port: 8000\n"},
      {"c.properties", "port=8000\n"},
      {"c.props", "port 8000\n"},
      {"c.prop", "port: 8000\n"},
      {"c.hcl", "port = 8000\n"},
      {"dir.yaml/c.json", R"({"port": 8000})"},  // only the last path element counts
      {"archive.tar.json", R"({"port": 8000})"},
  };
  // Made before the loop because one row writes its file inside this folder.
  std::filesystem::create_directory(directory_.path() + "/dir.yaml");
  for (const auto& file : files) {
    EXPECT_EQ(readFile(file.name, file.content).getInt64("port"), 8000) << file.name;
  }
}

TEST_F(ConfigReaderTest, RefusesUnknownMissingAndWrongCaseExtensions) {
  // The test creates none of these files, yet expects an error about the type and not about
  // opening, so the extension must be judged before the file is touched. Both slash and backslash
  // end a folder name: "conf.d/config" has an empty type, not "d/config".
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {"", "Unsupported Config Type \"\""},
      {"config", "Unsupported Config Type \"\""},
      {"config.JSON", "Unsupported Config Type \"JSON\""},
      {"config.ini", "Unsupported Config Type \"ini\""},
      {"config.", "Unsupported Config Type \"\""},
      {"conf.d/config", "Unsupported Config Type \"\""},
      {"conf.d\\config", "Unsupported Config Type \"\""},
      {"config.json.bak", "Unsupported Config Type \"bak\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(c.path).message(), c.message) << c.path;
  }
}

TEST_F(ConfigReaderTest, ReportsTheSystemErrorWithThePath) {
  const std::string missing = directory_.path() + "/missing.json";
  EXPECT_EQ(readError(missing).message(), "open " + missing + ": no such file or directory");

  std::filesystem::create_directory(directory_.path() + "/folder.yaml");
  // The ending is a supported one, so the folder passes the extension check and the failure comes
  // from the read, which is why the message starts with "read" and not "open".
  const std::string folder = directory_.path() + "/folder.yaml";
  EXPECT_EQ(readError(folder).message(), "read " + folder + ": is a directory");
}

TEST_F(ConfigReaderTest, SyntaxErrorsAndNonMapTopLevelsAreParseErrors) {
  // Not every sample is malformed: list.json, scalar.yaml and list.yml are valid in their formats,
  // but their top level is no map of keys.
  const char* const files[][2] = {
      {"bad.json", "{\"port\": 1,\n\"x\": }"},
      {"list.json", "[1, 2]"},
      {"trailing.json", "{} {}"},
      {"empty.json", ""},
      {"bad.toml", "port = \n"},
      {"bad.yaml", "port: [1, 2\n"},
      {"scalar.yaml", "just text\n"},
      {"list.yml", "- a\n- b\n"},
      {"bad.hcl", "port = = 1\n"},
      {"bad.properties", "k=\\uXYZW\n"},
  };
  for (const auto& file : files) {
    const Error error = readError(directory_.write(file[0], file[1]));
    ASSERT_TRUE(error) << file[0];
    // With a start position of 0, `rfind` can match only at the beginning, so this tests the
    // prefix and leaves the parser's own wording open.
    EXPECT_EQ(error.message().rfind("While parsing config: ", 0), 0u) << file[0] << ": " << error.message();
  }
}

TEST_F(ConfigReaderTest, ParseErrorsSayWhere) {
  // Each sample has two good lines before the broken one, so a message that counts lines from
  // zero, or names no line, fails.
  const char* const files[][2] = {
      {"where.json", "{\n\"a\": 1,\n\"b\": tru\n}"},
      {"where.toml", "a = 1\nb = 2\nc = \"open\n"},
      {"where.yaml", "a: 1\nb: 2\nc: d: e\n"},
      {"where.hcl", "a = 1\nb = 2\nc = \"open\n"},
      {"where.properties", "a=1\nb=2\nc=\\u00\n"},
  };
  for (const auto& file : files) {
    const std::string message = readError(directory_.write(file[0], file[1])).message();
    EXPECT_NE(message.find("line 3"), std::string::npos) << file[0] << ": " << message;
  }
}

TEST_F(ConfigReaderTest, OptionBeatsFileBeatsDefault) {
  // `port` is in all three sources, `max_bandwidth` in the file and the defaults, `samples_count`
  // in the defaults alone. The defaults of 1 would show up at once if the order were wrong.
  ConfigReader reader = readFile("c.yaml", "port: 8000\nmax_bandwidth: 800\n");
  reader.setDefault("port", ConfigValue::ofInteger(1));
  reader.setDefault("max_bandwidth", ConfigValue::ofInteger(1));
  reader.setDefault("samples_count", ConfigValue::ofInteger(5));
  reader.bindOption("port", ConfigValue::ofInteger(9000));

  EXPECT_EQ(reader.getInt64("port"), 9000);
  EXPECT_EQ(reader.getInt64("max_bandwidth"), 800);
  EXPECT_EQ(reader.getInt64("samples_count"), 5);
  EXPECT_EQ(reader.getInt64("absent"), 0);
  EXPECT_EQ(reader.getString("absent"), "");
  EXPECT_FALSE(reader.getBool("absent"));
  EXPECT_EQ(reader.getString("port"), "9000");  // an integer option reads back as text too
}

TEST_F(ConfigReaderTest, FileKeyWinsOverDefaultEvenWhenEmptyOrOfAnotherKind) {
  // Each file value is a poor one for its key, yet the default must not step in: "many" reads as
  // 0, not as the default 5.
  ConfigReader reader = readFile("c.json", R"({"token_timeout": "", "samples_count": "many", "free_users_allowed": 1})");
  reader.setDefault("token_timeout", ConfigValue::ofText("15s"));
  reader.setDefault("samples_count", ConfigValue::ofInteger(5));
  reader.setDefault("free_users_allowed", ConfigValue::ofBoolean(true));

  EXPECT_EQ(reader.getString("token_timeout"), "");
  EXPECT_EQ(reader.getInt64("samples_count"), 0);
  EXPECT_FALSE(reader.getBool("free_users_allowed"));  // a JSON number is no boolean
}

TEST_F(ConfigReaderTest, KeysMatchWithoutRegardToCase) {
  // The spelling differs between setting and lookup in each source: the file, the defaults and the
  // options.
  ConfigReader reader = readFile("c.toml", "TLSENABLED = true\nMax_Bandwidth = 800\n");
  reader.setDefault("Token_Timeout", ConfigValue::ofText("15s"));
  reader.bindOption("PORT", ConfigValue::ofInteger(9000));

  EXPECT_TRUE(reader.getBool("tlsEnabled"));
  EXPECT_EQ(reader.getInt64("MAX_BANDWIDTH"), 800);
  EXPECT_EQ(reader.getString("token_timeout"), "15s");
  EXPECT_EQ(reader.getInt64("port"), 9000);
}

TEST_F(ConfigReaderTest, ReadingAgainReplacesTheFileLayer) {
  ConfigReader reader = readFile("first.json", R"({"port": 1, "key": "k"})");
  reader.setConfigFile(directory_.write("second.json", R"({"port": 2})"));
  // The second file has no `key`, so the empty result below shows that the old file's values are
  // dropped; merging the two would still give "k".
  ASSERT_FALSE(reader.readInConfig());
  EXPECT_EQ(reader.getInt64("port"), 2);
  EXPECT_EQ(reader.getString("key"), "");
}


}  // namespace
}  // namespace corvane
