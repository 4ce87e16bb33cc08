/*
 * Tests TIniFile reading and writing on real files, each test in a fresh temporary folder.
 * IniTest's SetUp makes a unique folder with mkdtemp and TearDown deletes it with everything
 * inside, so every test starts empty. Path builds names inside that folder, and Write and Read
 * move raw bytes in binary mode, so CRLF line ends are compared exactly. The cases cover
 * case-insensitive lookup with number parsing and defaults, edits that keep every other line, file
 * modes after a rewrite, and text kept in the ANSI code page.
 */
#include "foundation/uIniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/uCodePage.h"

namespace fs = std::filesystem;

namespace {

class IniTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing six X's in place, so the template must be a writable
        // buffer that ends in exactly those characters.
        std::string tmpl = (fs::temp_directory_path() / "ec-ini-XXXXXX").string();
        // A failed ASSERT in SetUp ends the test before it runs, and FDir stays empty.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        FDir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when the folder is already gone.
        fs::remove_all(FDir, ec);
    }
    std::string Path(const std::string& name) const { return FDir + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void Write(const std::string& path, const std::string& bytes) {
        // The temporary stream flushes and closes at the end of the statement, so the file is
        // complete before the next line opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string FDir;
};

}  // namespace

TEST_F(IniTest, ReadsAsWindowsProfileFilesDo) {
    Write(Path("a.ini"),
          "; comment = not a key\r\n"
          "[Logger_ExamClient]\r\n"
          "  Level =  15  \r\n"
          "file=\"../log/a b.log\"\r\n"
          "hex=0x1F\r\n"
          "dollar=$10\r\n"
          "neg=-3\r\n"
          "bad=12abc\r\n"
          "empty=\r\n"
          "[other]\r\n"
          "level=1\r\n");
    TIniFile ini(Path("a.ini"));
    EXPECT_TRUE(ini.Exists());
    // Section and key match regardless of case, and the spaces around "15" are trimmed before
    // parsing.
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "LEVEL", 0), 15);
    // The surrounding double quotes are stripped from the value, and the space inside it is kept.
    EXPECT_EQ(ini.ReadString("LOGGER_EXAMCLIENT", "file", "x"), "../log/a b.log");
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "hex", 0), 31);
    // Both the 0x and the $ prefix read as hexadecimal: 0x1F gives 31 and $10 gives 16.
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "dollar", 0), 16);
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "neg", 0), -3);
    // A value with trailing non-digits is rejected as a whole, so the default 7 comes back rather
    // than 12.
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("logger_examclient", "empty", 8), 8);
    // An empty value still exists: ReadString returns "" while ReadInteger falls back to its
    // default.
    EXPECT_EQ(ini.ReadString("logger_examclient", "empty", "d"), "");
    EXPECT_EQ(ini.ReadString("logger_examclient", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("nosection", "level", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("other", "level", 0), 1);
    // Names come back in file order with the case they have in the file.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Logger_ExamClient", "other"}));
    EXPECT_EQ(ini.ReadSection("logger_examclient"),
              (std::vector<std::string>{"Level", "file", "hex", "dollar", "neg", "bad", "empty"}));

    TIniFile missing(Path("none.ini"));
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.ReadInteger("s", "k", 42), 42);
}

TEST_F(IniTest, WriteChangesOnlyItsKey) {
    const std::string file = Path("ExamClientInfo.dat");
    Write(file,
          "[Other]\r\n"
          "a=1\r\n"
          "; keep me\r\n"
          "\r\n"
          "[MainInfo]\r\n"
          "ClientHandle=111\r\n"
          "Extra=x\r\n"
          "\r\n"
          "[Last]\r\n"
          "z=9\r\n");
    // The stored key keeps its own case ("ClientHandle") even though the write named it in lower
    // case.
    ASSERT_TRUE(WriteIniInteger(file, "maininfo", "clienthandle", -5));
    TIniFile ini(file);
    ASSERT_TRUE(ini.WriteString("MainInfo", "Added", "v"));
    ASSERT_TRUE(ini.WriteString("New", "k", "1"));
    // A new key goes after the last key of its section and before that section's trailing blank
    // line. A new section is appended after one blank line.
    EXPECT_EQ(Read(file),
              "[Other]\r\n"
              "a=1\r\n"
              "; keep me\r\n"
              "\r\n"
              "[MainInfo]\r\n"
              "ClientHandle=-5\r\n"
              "Extra=x\r\n"
              "Added=v\r\n"
              "\r\n"
              "[Last]\r\n"
              "z=9\r\n"
              "\r\n"
              "[New]\r\n"
              "k=1\r\n");
    EXPECT_EQ(TIniFile(file).ReadInteger("MainInfo", "ClientHandle", 0), -5);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);

    // The object that wrote earlier rereads the current file, and the fresh object below sees both
    // removals.
    ASSERT_TRUE(ini.DeleteKey("mainInfo", "extra"));
    ASSERT_TRUE(ini.EraseSection("other"));
    TIniFile after(file);
    EXPECT_FALSE(after.ValueExists("MainInfo", "Extra"));
    EXPECT_FALSE(after.SectionExists("Other"));
    EXPECT_TRUE(after.ValueExists("Last", "z"));
}

TEST_F(IniTest, NewFileAndUnwritableFolder) {
    const std::string file = Path("new.dat");
    ASSERT_TRUE(WriteIniInteger(file, "MainInfo", "ClientHandle", 123));
    EXPECT_EQ(Read(file), "[MainInfo]\r\nClientHandle=123\r\n");
    // A write into a folder that does not exist returns false and creates nothing.
    EXPECT_FALSE(WriteIniInteger(Path("no/such/dir.dat"), "MainInfo", "ClientHandle", 1));
}

// A write replaces the file no more open than it was, nor than the umask allows.
TEST_F(IniTest, WriteKeepsTheFileAsClosedAsItWas) {
    const std::string file = Path("secret.ini");
    struct Case {
        // Mode set before the second write, umask in force during it, and the mode expected
        // afterwards.
        mode_t Before, Umask, After;
    };
    // 0640 under umask 022 stays 0640 and is not widened to 0644. 0644 under umask 077 drops to
    // 0600, so the result is the narrower of the old mode and what the umask allows.
    for (const Case& c : {Case{0640, 022, 0640}, Case{0600, 0, 0600}, Case{0644, 077, 0600}}) {
        std::filesystem::remove(file);
        ASSERT_TRUE(WriteIniInteger(file, "A", "b", 1));
        ASSERT_EQ(0, ::chmod(file.c_str(), c.Before));
        // The umask is process-wide, so it is restored right after the write and before any ASSERT
        // can leave the loop.
        const mode_t saved = ::umask(c.Umask);
        const bool written = WriteIniInteger(file, "A", "b", 2);
        ::umask(saved);
        ASSERT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        // The 07777 mask drops the file-type bits and keeps only the permission and special bits.
        EXPECT_EQ(c.After, st.st_mode & 07777) << std::oct << c.Before << " under umask " << c.Umask;
        EXPECT_EQ(2, TIniFile(file).ReadInteger("A", "b", 0));
    }
}

// A file in the ANSI code page reads as UTF-8 and is written back in GBK.
TEST_F(IniTest, AnsiFileKeepsItsCodePage) {
    const std::string file = Path("gbk.ini");
    // Utf8ToAnsi turns the UTF-8 literal into ANSI code page bytes, so the file on disk is not
    // UTF-8.
    Write(file, Utf8ToAnsi("[logger]\r\ntitle=考试机\r\n"));
    TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("logger", "title", ""), "考试机");
    ASSERT_TRUE(ini.WriteString("logger", "file", "日志.log"));
    // The whole file is compared in ANSI bytes, so the appended UTF-8 value was converted back
    // before it was written.
    EXPECT_EQ(Read(file), Utf8ToAnsi("[logger]\r\ntitle=考试机\r\nfile=日志.log\r\n"));
}
