/*
 * Tests reading of an INI-style settings file in two layers. SettingsFile splits the text into
 * sections and keys, remembers their lines and records syntax problems. SettingsReader and its
 * SectionReader turn values into numbers, flags and choices, fall back to defaults, and collect
 * problems without stopping at the first one. Names nobody asked for can be reported only after
 * the reads, so AddUnknownNames comes last. Most tests compare the exact problem texts, including
 * line numbers.
 */
#include "calm_nest/settings_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest {
namespace {

std::vector<std::string> Texts(const std::vector<SettingsProblem>& problems) {
  std::vector<std::string> texts;
  for (const SettingsProblem& problem : problems) texts.push_back(problem.text);
  return texts;
}

TEST(SettingsFileTest, ReadsSectionsKeysAndLinesAndSkipsAByteOrderMark) {
  const SettingsFile file = SettingsFile::Parse(
      "\xEF\xBB\xBF; a comment\n[General]\n  DEVICE_PORT =  8500 \r\n# another\n\n"
      "[ Network ]\nBIND_ADDRESS=127.0.0.1\nEMPTY =\n");
  // The streamed text is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(file.Problems().empty()) << Texts(file.Problems()).front();
  // An assertion and not an expectation, because the next lines dereference the result.
  ASSERT_NE(file.Find("General", "DEVICE_PORT"), nullptr);
  EXPECT_EQ(file.Find("General", "DEVICE_PORT")->value, "8500");
  EXPECT_EQ(file.Find("General", "DEVICE_PORT")->line, 3u);
  EXPECT_EQ(file.Find("Network", "BIND_ADDRESS")->value, "127.0.0.1");
  // A key with nothing after the equals sign is found with an empty value, unlike a missing key,
  // which gives a null pointer.
  EXPECT_EQ(file.Find("Network", "EMPTY")->value, "");
  EXPECT_EQ(file.SectionLine("Network"), 6u);
  EXPECT_EQ(file.Find("General", "BIND_ADDRESS"), nullptr);
}

TEST(SettingsFileTest, BrokenLinesAndRepeatsAreErrorsWithTheirLines) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"[General\n", "settings.ini:1: \"[General\" is not a section header"},
      {"[General] x\n", "settings.ini:1: \"[General] x\" is not a section header"},
      {"[General]\nDEVICE_PORT\n", "settings.ini:2: \"DEVICE_PORT\" is not KEY = VALUE"},
      {"[General]\n= 5\n", "settings.ini:2: \"= 5\" is not KEY = VALUE"},
      {"[General]\nA = 1\nA = 2\n", "settings.ini:3: [General] A again (first at line 2)"},
      {"[General]\n[Network]\n[General]\n",
       "settings.ini:3: section [General] again (first at line 1)"},
  };
  for (const auto& c : cases) {
    const SettingsFile file = SettingsFile::Parse(c.text);
    ASSERT_EQ(file.Problems().size(), 1u) << c.text;
    // rfind with position 0 matches only at the start, so the problem text may go on after the
    // expected prefix.
    EXPECT_EQ(file.Problems().front().text.rfind(c.problem, 0), 0u) << file.Problems().front().text;
    EXPECT_TRUE(file.Problems().front().IsError());
  }
}

TEST(SettingsFileTest, AFileThatCannotBeReadIsOneError) {
  const SettingsFile file = SettingsFile::Read("/nonexistent/settings.ini");
  EXPECT_FALSE(file.Readable());
  EXPECT_EQ(Texts(file.Problems()),
            std::vector<std::string>{"settings.ini: the file cannot be read"});
}

// Each key stands on its own: one bad value is reported with its line and keeps only its own
// default, and the values read beside it are kept.
TEST(SettingsReaderTest, EachBadValueIsAnErrorOfItsOwnAndTheOthersAreKept) {
  const SettingsFile file = SettingsFile::Parse(
      "[CalmnestProtocol]\nMAX_REGS_FOR_REQ = 100\nKEEP_ALIVE_SEC = 70000\n"
      "TLS = maybe\nSTORAGE = Disk\nPORT = 8501 ; clients\n");
  SettingsReader reader(file);
  SectionReader section = reader.Section("CalmnestProtocol");
  EXPECT_EQ(section.Number<uint32_t>("MAX_REGS_FOR_REQ", 700, 1, 700), 100u);
  // Cut down to uint16_t, 70000 would become 4464 and pass as in range, so the limits have to be
  // checked on the full number.
  EXPECT_EQ(section.Number<uint16_t>("KEEP_ALIVE_SEC", 120, 1, 65535), 120u);
  EXPECT_TRUE(section.Flag("TLS", true));
  enum class Storage { Memory, File };
  EXPECT_EQ(section.Choice("STORAGE", Storage::Memory,
                           {{"memory", Storage::Memory}, {"file", Storage::File}}),
            Storage::Memory);
  // The default equals the number in the file, so the value alone cannot show that the line was
  // refused; the last problem text below does.
  EXPECT_EQ(section.Number<uint16_t>("PORT", 8501, 1, 65535), 8501u);
  EXPECT_TRUE(reader.HasErrors());
  EXPECT_EQ(Texts(reader.Problems()),
            (std::vector<std::string>{
                "settings.ini:3: [CalmnestProtocol] KEEP_ALIVE_SEC = 70000: a whole number from 1 "
                "to 65535",
                "settings.ini:4: [CalmnestProtocol] TLS = maybe: 0 or 1",
                "settings.ini:5: [CalmnestProtocol] STORAGE = Disk: one of memory, file",
                "settings.ini:6: [CalmnestProtocol] PORT = 8501 ; clients: a whole number from 1 "
                "to 65535 (comments take a line of their own)",
            }));
}

TEST(SettingsReaderTest, MissingKeysTakeTheirDefaultsAndAreListed) {
  const SettingsFile file = SettingsFile::Parse("[General]\nDEVICE_PORT = 9000\n");
  SettingsReader reader(file);
  SectionReader general = reader.Section("General");
  EXPECT_EQ(general.Number<uint16_t>("DEVICE_PORT", 8500, 1, 65535), 9000u);
  EXPECT_EQ(general.Number<uint16_t>("CLIENT_PORT", 8501, 1, 65535), 8501u);
  EXPECT_FALSE(general.Flag("VERBOSE", false));
  EXPECT_EQ(general.Text("NAME", "calmnest"), "calmnest");
  // Defaults are listed in the order of the reads, with false shown as 0; DEVICE_PORT is left out
  // because the file sets it.
  EXPECT_EQ(general.Defaulted(),
            (std::vector<std::string>{"CLIENT_PORT = 8501", "VERBOSE = 0", "NAME = calmnest"}));
  EXPECT_FALSE(reader.HasErrors());
  EXPECT_TRUE(reader.Section("General").Present());
  EXPECT_FALSE(reader.Section("Absent").Present());
}

TEST(SettingsReaderTest, FlagsAndChoicesIgnoreCase) {
  const SettingsFile file = SettingsFile::Parse("[S]\nA = TRUE\nB = off\nC = Yes\nD = FILE\n");
  SettingsReader reader(file);
  SectionReader s = reader.Section("S");
  // Each default here is the opposite of the expected value, so a fallback could not pass for a
  // successful read.
  EXPECT_TRUE(s.Flag("A", false));
  EXPECT_FALSE(s.Flag("B", true));
  EXPECT_TRUE(s.Flag("C", false));
  EXPECT_EQ(s.Choice("D", 0, {{"memory", 0}, {"file", 1}}), 1);
  EXPECT_FALSE(reader.HasErrors());
}

TEST(SettingsReaderTest, UnknownSectionsAndKeysAreWarningsNamingTheNearestKnownName) {
  const SettingsFile file = SettingsFile::Parse(
      "[Genral]\nDEVICE_PORT = 1\n[General]\nHOTS = x\nDEVICE_PORT = 1\nZZZZZZZZ = 2\n"
      "[Network]\nIO_THREADS = 2\n");
  SettingsReader reader(file);
  // Asking for a name is what makes it known: HOST appears nowhere in the file, yet it is
  // suggested for HOTS because Text asked for it. The values returned do not matter here.
  SectionReader general = reader.Section("General");
  general.Number<uint16_t>("DEVICE_PORT", 1, 1, 65535);
  general.Text("HOST");
  reader.Section("Network").Number<uint32_t>("IO_THREADS", 1, 1, 64);
  reader.AddUnknownNames();
  EXPECT_FALSE(reader.HasErrors());
  const std::vector<SettingsProblem> problems = reader.Problems();
  // The key under [Genral] gets no warning of its own, since the one for its section covers it;
  // ZZZZZZZZ resembles no known name and gets no suggestion.
  ASSERT_EQ(problems.size(), 3u);
  for (const SettingsProblem& problem : problems) EXPECT_FALSE(problem.IsError());
  EXPECT_EQ(Texts(problems),
            (std::vector<std::string>{
                "settings.ini:1: unknown section [Genral] (did you mean [General]?): its keys are "
                "not read",
                "settings.ini:4: unknown key [General] HOTS (did you mean HOST?): it is not read",
                "settings.ini:6: unknown key [General] ZZZZZZZZ: it is not read",
            }));
}

TEST(SettingsReaderTest, ACallerRejectsAKeyOnItsOwnGrounds) {
  const SettingsFile file = SettingsFile::Parse("[Cluster]\nNATS_PASSWORD = p\n");
  SettingsReader reader(file);
  SectionReader cluster = reader.Section("Cluster");
  cluster.Reject("NATS_PASSWORD", "set without NATS_USER");
  cluster.Reject("NATS_USER", "required with NATS_PASSWORD");
  EXPECT_EQ(Texts(reader.Problems()),
            (std::vector<std::string>{
                "settings.ini:2: [Cluster] NATS_PASSWORD: set without NATS_USER",
                "settings.ini:1: [Cluster] NATS_USER: required with NATS_PASSWORD",
            }));
}

}  // namespace
}  // namespace calm_nest
