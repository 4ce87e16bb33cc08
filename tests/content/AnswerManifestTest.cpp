/*
 * Checks TAnswerManifest on real files in a temporary tree. Record writes the manifest of a
 * package and adds an event to a chain. AppendEvent adds exam events to that same chain. Verify
 * returns a list of problem texts, which is empty when files, manifest and chain agree, and Events
 * returns the logged lines in order. Each test then edits the files or the events file directly on
 * disk and looks for the exact problem text it expects.
 */
#include "content/uAnswerManifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempTree.h"

namespace fs = std::filesystem;

namespace {

// Exact, whole-string match only, because Verify may report several problems at once and the tests
// only need to see that a given one is present.
bool Has(const std::vector<std::string>& AList, const std::string& AText) {
    for (const auto& s : AList)
        if (s == AText) return true;
    return false;
}

}  // namespace

// The manifest and the chain catch every kind of change to an unpacked package.
TEST(AnswerManifest, VerifyFindsMissingAlteredUnknownAndReChainedEntries) {
    // The whole scenario runs twice, once with no key and once with a key, so both kinds of chain
    // are checked by the same steps.
    for (const std::string key : {"", "room-key"}) {
        SCOPED_TRACE(key.empty() ? "plain chain" : "keyed chain");
        TempTree t;
        const std::string& dir = t.Root();
        const std::string sheet = t.Write("1.xml", "<examination/>");
        const std::string wav = t.Write("q1.wav", "RIFF one");
        TAnswerManifest::Record(dir, "packed", {sheet}, key);
        // The second Record lists the sheet and the wav, and Verify must then find nothing, so the
        // newer manifest covers both files.
        TAnswerManifest::Record(dir, "packed", {sheet, wav}, key);
        EXPECT_TRUE(TAnswerManifest::Verify(dir, key).empty());

        t.Write("q1.wav", "RIFF two");
        t.Write("extra.wav", "x");
        fs::remove(sheet);
        const auto problems = TAnswerManifest::Verify(dir, key);
        EXPECT_TRUE(Has(problems, "altered: q1.wav"));
        EXPECT_TRUE(Has(problems, "not in the manifest: extra.wav"));
        EXPECT_TRUE(Has(problems, "missing: 1.xml"));

        // Rewriting an event breaks its link; without the key nobody can mend a keyed chain.
        std::string events = TempTree::Read(dir + TAnswerManifest::kEventsFile);
        // Eight characters is the length of "packed" with its two quotes, and find hits the first
        // occurrence, so the change lands in the first event.
        events.replace(events.find("\"packed\""), 8, "\"edited\"");
        t.Write(TAnswerManifest::kEventsFile, events);
        EXPECT_TRUE(Has(TAnswerManifest::Verify(dir, key), "event 1: chain broken"));
        // With a key, a fresh chain checked under a different key must fail from its first link,
        // so a chain cannot be checked or rebuilt without its own key.
        if (!key.empty()) {
            TempTree u;
            const std::string f = u.Write("a.wav", "a");
            TAnswerManifest::Record(u.Root(), "packed", {f}, key);
            EXPECT_TRUE(Has(TAnswerManifest::Verify(u.Root(), "another-key"), "event 1: chain broken"));
        }
    }
}

// Events of the exam go into the same chain as the package updates, leave the
// manifest alone, and a line taken out of the chain shows.
TEST(AnswerManifest, ExamEventsJoinTheChain) {
    TempTree t;
    const std::string& dir = t.Root();
    const std::string sheet = t.Write("1.xml", "<examination/>");
    // An event is appended before any Record, so the chain can start without a manifest.
    TAnswerManifest::AppendEvent(dir, "login", {"111111110001"});
    TAnswerManifest::Record(dir, "packed", {sheet});
    // This snapshot lets the later check show that events appended after packing do not touch the
    // manifest.
    const std::string manifest = TempTree::Read(dir + TAnswerManifest::kManifestFile);
    TAnswerManifest::AppendEvent(dir, "answer saved", {"S1", "S1.wav"});
    TAnswerManifest::AppendEvent(dir, "final status", {"7", "考试完成"});
    EXPECT_EQ(TempTree::Read(dir + TAnswerManifest::kManifestFile), manifest);
    EXPECT_TRUE(TAnswerManifest::Verify(dir).empty());
    // Each line is the event name followed by its arguments, separated by spaces. Record shows up
    // with the bare file name "1.xml", not the full path.
    EXPECT_EQ(TAnswerManifest::Events(dir),
              (std::vector<std::string>{"login 111111110001", "packed 1.xml", "answer saved S1 S1.wav",
                                        "final status 7 考试完成"}));

    std::string events = TempTree::Read(dir + TAnswerManifest::kEventsFile);
    // This cuts out the whole second line, "packed 1.xml" and its newline. The old third event
    // becomes event 2, which Verify reports both as out of order and as a broken link.
    const size_t second = events.find('\n') + 1;
    events.erase(second, events.find('\n', second) + 1 - second);
    t.Write(TAnswerManifest::kEventsFile, events);
    const auto problems = TAnswerManifest::Verify(dir);
    EXPECT_TRUE(Has(problems, "event 2: out of order"));
    EXPECT_TRUE(Has(problems, "event 2: chain broken"));
}
