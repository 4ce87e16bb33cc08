// The installed demo package end to end: unpacked by the archive driver with its password,
// loaded, every item archive unpacked with its own password, every section's
// page data built, and the files the pages name present.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

#include "content/uCompress7z.h"
#include "content/uPaper.h"
#include "paper/PaperTestUtil.h"

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// EC_SEAT_DIR is a build-time path to the seat tree holding the shipped demo package.
const std::string kPackage = std::string(EC_SEAT_DIR) + "/examdata/Default_Paper.oee";

// 16 kHz mono 16-bit PCM, the format of every prompt.
::testing::AssertionResult IsSpeechWav(const std::string& APath) {
    std::string data = ReadFile(APath);
    // 44 bytes is the shortest canonical header: 12 for RIFF/WAVE, 24 for the fmt chunk, 8 for the
    // data chunk header.
    if (data.size() < 44 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        return ::testing::AssertionFailure() << APath << " is not a WAV file";
    std::size_t pos = 12;
    while (pos + 8 <= data.size()) {
        std::uint32_t size = 0;
        // The chunk size is little-endian, assembled from byte 7 down to byte 4 of the chunk
        // header.
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(data[pos + 4 + i]);
        // pos + 24 covers the header and the 16 body bytes read below, up to bits per sample at
        // pos + 22.
        if (data.compare(pos, 4, "fmt ") == 0 && pos + 24 <= data.size()) {
            auto u16 = [&](std::size_t at) {
                // Casting each byte to unsigned char keeps bytes of 0x80 and above from
                // sign-extending.
                return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
            };
            auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
            // fmt body offsets from the chunk start: format tag +8, channels +10, sample rate +12,
            // bits per sample +22.
            int format = u16(pos + 8), channels = u16(pos + 10), bits = u16(pos + 22);
            int rate = u32(pos + 12);
            // Format 1 is plain PCM and 0xFFFE the extensible form.
            if ((format == 1 || format == 0xFFFE) && channels == 1 && rate == 16000 && bits == 16)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << APath << ": format " << format << ", " << channels
                                                 << " ch, " << rate << " Hz, " << bits << " bit";
        }
        // Chunks are padded to even length: a 7-byte chunk advances pos by 8 + 7 + 1 = 16, so any
        // chunk before fmt is stepped over.
        pos += 8 + size + (size & 1);
    }
    return ::testing::AssertionFailure() << APath << " has no fmt chunk";
}

// Every "audio" member anywhere below AValue.
void CollectAudio(const ojson& AValue, std::vector<std::string>& AOut) {
    // Every member is recursed into, so an audio string at any depth is collected; a non-string
    // audio member is only descended into.
    if (AValue.is_object()) {
        for (auto it = AValue.begin(); it != AValue.end(); ++it) {
            if (it.key() == "audio" && it->is_string()) AOut.push_back(it->get<std::string>());
            CollectAudio(*it, AOut);
        }
    } else if (AValue.is_array()) {
        for (const auto& el : AValue) CollectAudio(el, AOut);
    }
}

TEST(DemoPaper, UnpacksLoadsAndBuildsEveryPage) {
    ASSERT_TRUE(fs::is_regular_file(kPackage)) << kPackage;
    TTempDir tmp;
    // Batch, examinee and paper folders; the page's ExamineePath is expected to be the examinee
    // folder above paper/.
    const std::string paperDir = tmp.Path() + "Default_Batch/111111110001/paper/";
    fs::create_directories(paperDir);
    // The archive driver as the client runs it: the tool in its program folder,
    // the package password as its default.
    TTempDir bin;
    // The driver runs 7za from its program folder, so the system 7za must exist.
    fs::create_symlink("/usr/bin/7za", bin.Path() + "7za");
    WriteFile(bin.Path() + TCompress7z::kSettingsFile,
              std::string("[Archive]\nDefaultPassword=") + EC_PAPER_PACKAGE_PASSWORD + "\n");
    TCompress7z zip(bin.Path());

    // A wrong explicit password must fail, showing the last argument takes precedence over the
    // configured default.
    EXPECT_FALSE(zip.UnZipPackage(kPackage, paperDir, "", true, "not-the-password"));
    // With no password argument, DefaultPassword from the settings file is used.
    ASSERT_TRUE(zip.UnZipPackage(kPackage, paperDir, "", true)) << zip.RarMsg();

    TPaper paper;
    ASSERT_TRUE(paper.LoadPaper(paperDir + "paper.xml"));
    // The password file as the download step reads it: lines trimmed and joined.
    std::string joined;
    {
        std::istringstream in(ReadFile(paperDir + "zippwd.dat"));
        for (std::string line; std::getline(in, line);) {
            auto b = line.find_first_not_of(" \t\r");
            auto e = line.find_last_not_of(" \t\r");
            // Whitespace-only lines add nothing; e is always found when b is.
            if (b != std::string::npos) joined += line.substr(b, e - b + 1);
        }
    }
    // LoadPassWord must give each item its own ZipPassword, which is required to be non-empty
    // below.
    ASSERT_TRUE(paper.LoadPassWord(joined));

    std::vector<std::string> categories;
    bool readChapter = false;
    int keywordLists = 0;
    for (auto& section : paper.Sections()) {
        categories.push_back(section->Category());
        for (auto& [id, item] : section->Items()) {
            ASSERT_FALSE(item->ZipPassword().empty()) << id;
            const std::string archive = paperDir + id + ".zip";
            ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
            // An item archive must not open with the package default alone.
            EXPECT_FALSE(zip.UnZipPackage(archive, paperDir + id + "/", "", true)) << "no password needed";
            ASSERT_TRUE(zip.UnZipPackage(archive, paperDir + id + "/", "", true, item->ZipPassword()))
                << zip.RarMsg();
        }

        // A returned "{}" counts as a failed build.
        std::string text = section->Load(paperDir, "111111110001", 1);
        ASSERT_NE(text, "{}") << section->Name();
        ojson page = ojson::parse(text);
        const ojson& schema = page["SchemaSection"];
        const ojson& concrete = page["ConcreteSection"]["item"];
        // One concrete entry per item of the section.
        ASSERT_EQ(concrete.size(), section->Items().Count()) << section->Name();
        EXPECT_EQ(page["ExamineePath"], tmp.Path() + "Default_Batch/111111110001/");
        EXPECT_EQ(schema["category"], section->Category());

        if (!section->AnswerPromptFile().empty()) {
            EXPECT_TRUE(IsSpeechWav(paperDir + section->AnswerPromptFile()));
        }
        for (const ojson& item : concrete) {
            const std::string itemDir = paperDir + item["id"].get<std::string>() + "/";
            std::vector<std::string> audio;
            CollectAudio(item, audio);
            // Each item must name at least one audio file, and every one must be a 16 kHz mono
            // 16-bit WAV in the item's folder.
            EXPECT_FALSE(audio.empty()) << item["id"];
            for (const auto& file : audio) EXPECT_TRUE(IsSpeechWav(itemDir + file));
            // Every question of the model has its content in the item.
            std::set<std::string> contentIds;
            // value() with an empty array default lets items without groups or questions pass
            // through the loops.
            for (const auto& group : item.value("group", ojson::array()))
                for (const auto& q : group.value("question", ojson::array())) {
                    contentIds.insert(q["id"].get<std::string>());
                    if (q.value("scoreCategory", "") == "read_chapter") {
                        readChapter = true;
                        EXPECT_EQ(section->SecType(), "oral");
                        EXPECT_FALSE(ReadFile(itemDir + q["reference"].get<std::string>()).empty());
                    }
                    // An open question's keyword list reaches the page with the question.
                    if (q.contains("keywords")) {
                        ++keywordLists;
                        // A keyword file must contain at least one '|'.
                        EXPECT_NE(ReadFile(itemDir + q["keywords"].get<std::string>()).find('|'),
                                  std::string::npos);
                    }
                }
            // The reverse check: every question in the section's model must have content on the
            // page.
            for (const auto& [qid, q] : section->ItemById(item["id"])->Questions()) {
                EXPECT_TRUE(contentIds.count(qid)) << qid;
            }
        }
    }
    // Sections must come in this order, which is what the index-based checks below rely on.
    EXPECT_EQ(categories, (std::vector<std::string>{"confirm", "listen", "readaloud", "speaking"}));
    EXPECT_TRUE(readChapter);
    // Exactly two questions in the whole paper carry a keyword list.
    EXPECT_EQ(keywordLists, 2);
    // Index 1 is the listen section and index 2 readaloud, by the order checked above.
    EXPECT_TRUE(paper.Sections()[1]->HasListeningAnswers());
    EXPECT_EQ(paper.Sections()[1]->ListeningAnswers().Count(), 4u);
    EXPECT_TRUE(paper.Sections()[2]->HasOralAnswerChecks());
}

}  // namespace
