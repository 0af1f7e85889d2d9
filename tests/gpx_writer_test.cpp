// Writing GPX text to the unit with its entities repaired and its images relinked.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "shell/gpx_exports.h"
#include "test_server.h"
#include "transfer/entity_repair.h"
#include "transfer/gpx_writer.h"
#include "transfer/image_fetch.h"
#include "transfer/image_names.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

// Frozen time makes every image name in these tests predictable; GpxFile::name spells out the
// digits that come from it.
UtcTime fixedClock() {
    return {2011, 3, 5, 7, 8, 9.012};
}

const std::string kImageFolder = "/volumes/QUENDRAL/media/images/";
const std::string kGpxPath = "/volumes/QUENDRAL/Geocaches/geocache.gpx";

// A heap text as the handler makes it; the writer or the repair may move it.
struct HeapText {
    // The bytes come from strdup because the code under test takes the pointer's address and may
    // put another block there. The destructor frees whatever the pointer holds by then, so a
    // replaced block must come from malloc as well.
    explicit HeapText(const std::string& text) : bytes(strdup(text.c_str())) {}
    ~HeapText() { std::free(bytes); }
    char* bytes;
};

// Runs replaceString on a heap copy of text. EXPECT_EQ takes its arguments by reference, so
// heap.bytes is compared as it stands after the call: the returned pointer has to be the one
// stored back through the first argument.
std::string repaired(const std::string& text, const char* pattern, const char* replacement) {
    HeapText heap(text);
    EXPECT_EQ(replaceString(&heap.bytes, pattern, replacement), heap.bytes);
    // The returned string is a copy made before heap's destructor frees the bytes.
    return heap.bytes;
}

TEST(ReplaceString, LeftToRightWithoutOverlapOrRescan) {
    struct Case {
        std::string text;
        const char* pattern;
        const char* replacement;
        std::string result;
    };
    // "aaa" with "aa" to "b" gives "ba": the match at 0 is taken and the single "a" left over
    // stays. "abb" with "ab" to "aab" gives "aabb": the search goes on behind the replacement, as
    // its own "ab" would otherwise match again without end. "&amp;amp;lt;" stays, since its
    // "amp;lt" follows a semicolon and not an ampersand.
    const Case cases[] = {
        {"&amp;lt;&amp;lt;", "&amp;lt", "&lt", "&lt;&lt;"},
        {"&amp;lte &AMP;lt; &amp;amp;lt;", "&amp;lt", "&lt", "&lte &AMP;lt; &amp;amp;lt;"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abb", "ab", "aab", "aabb"},
        {"xax", "a", "", "xx"},
        {"a-a-a", "a", "<long>", "<long>-<long>-<long>"},
        {"nothing", "&amp;gt", "&gt", "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repaired(c.text, c.pattern, c.replacement), c.result);
    }
}

// The text repaired on the fly into room of the given size, as often as it takes.
std::string repairedOnTheFly(const std::string& text, std::size_t room = 64) {
    std::string out;
    std::string buffer(room, '\0');
    const char* in = text.data();
    // Only in tells the next call where to go on, and the loop ends when it reaches the end of the
    // text. So copyRepaired must move forward even with room for a single byte, or this would
    // never return.
    while (in != text.data() + text.size()) {
        char* to = buffer.data();
        copyRepaired(in, text.data() + text.size(), to, buffer.data() + room);
        out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    }
    return out;
}

// One pass has to give what two passes give, also for entities cut off by the end of the text,
// such as "&amp;l", which stay as they are. In "&amp;&amp;ltgt" only the second half is a match,
// giving "&amp;&ltgt".
TEST(EntityRepair, OnTheFlyEqualsBothReplacementsInTurn) {
    for (const std::string text :
         {"&amp;lt;&amp;gt;", "&amp;&amp;ltgt", "&amp;amp;lt;", "&amp;lt&amp;gt&amp;lte", "&amp;l",
          "&amp;", "&amp;g&amp;", "&AMP;lt;", "no entity", "", "&amp;lt", "&amp;gt&", "&&amp;lt"}) {
        SCOPED_TRACE(text);
        const std::string twice = repaired(repaired(text, "&amp;lt", "&lt"), "&amp;gt", "&gt");
        // The 20 bytes in front are more than the rooms of 15, 16 and 17 hold, so there the text
        // begins in a later call, at a different offset for each; with room 64 it begins in the
        // first. The x's match nothing, so they can be put before the expected text unchanged.
        for (const std::size_t room : {1, 2, 15, 16, 17, 64})
            EXPECT_EQ(repairedOnTheFly(std::string(20, 'x') + text, room),
                      std::string(20, 'x') + twice);
    }
}

// With nothing to replace, the caller's pointer must stay valid, so it is saved before the call
// and compared with both the result and the stored pointer.
TEST(ReplaceString, TextWithoutOccurrenceKeepsItsBuffer) {
    HeapText heap("no entities here");
    char* before = heap.bytes;
    EXPECT_EQ(replaceString(&heap.bytes, "&amp;lt", "&lt"), before);
    EXPECT_EQ(heap.bytes, before);
}

// The text is 300,000 times 17 bytes, about 5 MB. No time is asserted, but a replacement that
// moved the whole tail at each match would shift some hundreds of gigabytes. The "&amp;gt" parts
// remain because only the other pattern is asked for.
TEST(ReplaceString, HundredsOfThousandsOfEntities) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 300'000; ++i) {
        text += "&amp;lt;b&amp;gt;";
        expected += "&lt;b&amp;gt;";
    }
    EXPECT_EQ(repaired(text, "&amp;lt", "&lt"), expected);
}

// The .keep files are there for their folders: the writer is expected to fail when the GPX file's
// folder is missing, as FileThatCannotBeCreated checks.
void freshUnit() {
    clearUnit();
    writeFile(kImageFolder + ".keep", "");
    writeFile("/volumes/QUENDRAL/Geocaches/.keep", "");
}

class GpxFile : public testing::Test {
  protected:
    void SetUp() override {
        freshUnit();
        resetLog();
        setTestClock(fixedClock);
        fileNo = 0;
        server.route("/a.jpg", answer(200, "jpeg bytes"));
        server.route("/b.png", answer(200, "png bytes"));
    }
    void TearDown() override { setTestClock(nullptr); }

    // Writes text onto a fresh unit and returns the file's content; image names count from 1.
    std::string write(const std::string& text, int expectedResult = 1) {
        // Clearing the unit and the counter here as well as in SetUp lets one test write many
        // cases, each starting at name 1. The server and its routes carry over from case to case.
        freshUnit();
        fileNo = 0;
        HeapText heap(text);
        EXPECT_EQ(
            writeGPXFile(kImageFolder.c_str(), "media/images/", kGpxPath.c_str(), &heap.bytes),
            expectedResult);
        return readFile(kGpxPath);
    }
    std::string url(const char* target) { return server.url(target); }
    static std::string name(int counter, const char* ext) {
        // The clock's year, month, day, hour, minute, second and milliseconds stand without
        // leading zeros, and the counter follows directly: 2011, 3, 5, then 7, 8, 9, 12 and
        // counter 1 give "201135_789121.jpg".
        return "201135_78912" + std::to_string(counter) + "." + ext;
    }
    TestServer server;
};

TEST_F(GpxFile, RelinksEachFetchedImageInItsQuotes) {
    struct Case {
        std::string text;
        std::string file;
    };
    const std::string a = url("/a.jpg");
    const std::string b = url("/b.png");
    // The quotes around a value, whether plain or written as &quot;, and the spaces around the
    // equals sign must come through untouched; only the address between them changes. Empty and
    // unclosed values are left alone and use up no number.
    const Case cases[] = {
        {"<gpx>no images</gpx>", "<gpx>no images</gpx>"},
        {"&amp;lt;img src=&quot;" + a + "&quot; /&amp;gt;",
         "&lt;img src=&quot;" + name(1, "jpg") + "&quot; /&gt;"},
        {"<img src='" + a + "'>", "<img src='" + name(1, "jpg") + "'>"},
        {"<img src = \"" + a + "\">", "<img src = \"" + name(1, "jpg") + "\">"},
        {"<img src='" + a + "' src=\"" + b + "\">",
         "<img src='" + name(1, "jpg") + "' src=\"" + name(2, "png") + "\">"},
        {"&lt;img src=" + a + " /&gt;", "&lt;img src=" + name(1, "jpg") + " /&gt;"},
        {"src=" + b, "src=" + name(1, "png")},
        {"<img src=''>", "<img src=''>"},
        {"<img src='" + a + "'> and src='never closed",
         "<img src='" + name(1, "jpg") + "'> and src='never closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(c.text), c.file);
    }
    // Each write clears the unit, so this sees only the image of the last case. A case added at
    // the end must therefore fetch /a.jpg as its first image, or this check has to move.
    EXPECT_EQ(readFile(kImageFolder + name(1, "jpg")), "jpeg bytes");
}

TEST_F(GpxFile, ReferencesThatCannotBeFetchedStayAsTheyAre) {
    const std::string missing = url("/missing.jpg");
    const std::string cases[] = {
        "&amp;lt;img src=&quot;" + missing + "&quot; /&amp;gt;",
        // A bare value followed by "/&gt;" is fetched as one reference, which the server lacks.
        "&lt;img src=" + url("/a.jpg") + "/&gt;",
        "<img src='" + url("/a.tiff") + "'>",
        "<img src='file:///etc/passwd.png'>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // A reference that is kept does not exempt the text around it: the entities are still
        // repaired, so the expected file is the plain double replacement.
        EXPECT_EQ(write(text), repaired(repaired(text, "&amp;lt", "&lt"), "&amp;gt", "&gt"));
    }
}

TEST_F(GpxFile, RealGeocacheIsWrittenRepairedAndRelinked) {
    std::string text = readFile(NPQ_TESTDATA_DIR "/gpx/escaped-image-tag-over-several-lines.gpx");
    ASSERT_FALSE(text.empty());
    // Its one image, spread over several lines of an escaped tag, comes from loopback here.
    const std::string original = "http://www.mtgc.org/mtgc_member-banner.gif";
    const std::size_t at = text.find(original);
    ASSERT_NE(at, std::string::npos);
    server.route("/banner.gif", answer(200, "GIF89a"));
    text.replace(at, original.size(), url("/banner.gif"));
    // The loopback address holds neither entity, so it passes through both replacements unchanged
    // and can be found again in the repaired text, where the stored name takes its place.
    std::string expected = repaired(repaired(text, "&amp;lt", "&lt"), "&amp;gt", "&gt");
    expected.replace(expected.find(url("/banner.gif")), url("/banner.gif").size(), name(1, "gif"));
    EXPECT_EQ(write(text), expected);
    EXPECT_EQ(readFile(kImageFolder + name(1, "gif")), "GIF89a");
}

// The text cut into pieces of the given size.
std::vector<std::string> piecesOf(const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    // The last piece may be shorter: 10 bytes cut by 4 give 4, 4 and 2. An empty text gives no
    // piece at all.
    for (std::size_t at = 0; at < text.size(); at += size)
        pieces.push_back(text.substr(at, size));
    return pieces;
}

// Drives GpxWriter directly, with no fetch, through 108 combinations of block size, piece size and
// lifetime. Pieces of one byte split every entity, every "src=" and every address between calls;
// the largest size hands over the whole text at once. None of this may show in the file.
TEST_F(GpxFile, EveryBlockAndPieceSizeWritesTheSameBytes) {
    const std::string a = url("/a.jpg");
    // As text this is 135 bytes, and 123 once its three entities are repaired. "srcset=x" must not
    // be taken for an image, and neither must "src=nothing.txt" further on, which is why two
    // references are expected below.
    const std::string lead = "&amp;lt;p&amp;gt; srcset=x " + std::string(100, '.') + "&amp;lt;";
    const std::string text = lead + "img src=&quot;" + a + "&quot;/&amp;gt; <x src='" + a +
                             "'> &amp;gt&amp;lt src=nothing.txt &amp;l";
    const std::string expected = "&lt;p&gt; srcset=x " + std::string(100, '.') +
                                 "&lt;img src=&quot;1.jpg&quot;/&gt; <x src='" + a +
                                 "'> &gt&lt src=nothing.txt &amp;l";
    for (const std::size_t block : {1, 2, 7, 16, 17, 4096}) {
        for (const std::size_t piece : {1, 2, 3, 6, 7, 16, 18, 50, 1 << 20}) {
            for (const bool stays : {false, true}) {
                SCOPED_TRACE("block " + std::to_string(block) + ", pieces of " +
                             std::to_string(piece) + (stays ? ", staying" : ""));
                const int fd = memfd_create("relinked", 0);
                ASSERT_GE(fd, 0);
                // The writer works on this memory, and the test reads the references back from it,
                // so it is declared first and outlives the writer.
                WriterMemory memory;
                ASSERT_TRUE(memory.allocate(block));
                GpxWriter writer(fd, memory);
                // Pieces passed as staying must remain in place until writeRelinked is done; this
                // vector holds them, unchanged, for that long.
                const std::vector<std::string> pieces = piecesOf(text, piece);
                std::string current;
                for (const std::string& p : pieces) {
                    if (stays) {
                        ASSERT_TRUE(writer.take(p, true));
                        continue;
                    }
                    // A piece that does not stay is gone once taken: the writer keeps
                    // what it needs of it.
                    current = p;
                    ASSERT_TRUE(writer.take(current, false));
                    // Overwriting the bytes in place means that a view the writer wrongly kept
                    // would show up as # in the file.
                    current.assign(current.size(), '#');
                }
                ASSERT_TRUE(writer.finish());
                // What precedes the first image is on its way before the images are asked.
                EXPECT_LE(writer.written(), lead.size());
                ASSERT_EQ(memory.refs.size(), 2u);
                // Here the test plays the part of the fetches: the first reference gets a stored
                // name, while the second is left unstored and so must keep its address.
                memory.refs[0].stored = true;
                std::snprintf(memory.refs[0].name, sizeof memory.refs[0].name, "1.jpg");
                EXPECT_GE(writer.mostBytes(), expected.size());
                ASSERT_TRUE(writer.writeRelinked());
                EXPECT_EQ(writer.written(), expected.size());
                // Asking for 16 bytes more than expected lets surplus output show up in the
                // comparison; the string is then cut to what was read. pread starts at offset 0
                // whatever the file position is after writing.
                std::string bytes(expected.size() + 16, '\0');
                bytes.resize(static_cast<std::size_t>(pread(fd, bytes.data(), bytes.size(), 0)));
                EXPECT_EQ(bytes, expected);
                close(fd);
            }
        }
    }
}

TEST_F(GpxFile, FileThatCannotBeCreated) {
    // The first path lies in a folder that does not exist; the second names a file that is already
    // there, and an earlier geocache must not be overwritten. The earlier file is written anew in
    // each round and has to survive both.
    for (const std::string& path : {std::string("/volumes/QUENDRAL/none/x.gpx"), kGpxPath}) {
        writeFile(kGpxPath, "an earlier geocache");
        HeapText heap("<gpx src='" + url("/a.jpg") + "'/>");
        EXPECT_EQ(writeGPXFile(kImageFolder.c_str(), "media/images/", path.c_str(), &heap.bytes),
                  0);
        EXPECT_EQ(std::string(DEBUG_STATUS), "writeGPXFile - Error creating file: " + path);
        EXPECT_EQ(logLines().back(), DEBUG_STATUS);
        EXPECT_EQ(readFile(kGpxPath), "an earlier geocache");
    }
    // The text does reference an image the server has, so no request means that the GPX file is
    // created before any image is asked for.
    EXPECT_EQ(server.requests().size(), 0u) << "nothing is fetched";
}

// Run on a unit of 64 KiB.
TEST(FullUnit, FileThatCannotBeWrittenIsReportedAndRemoved) {
    resetLog();
    const std::string path = "/volumes/QUENDRAL/geocache.gpx";
    // 200,000 bytes cannot fit into 65,536, so the file can be created but not completed. The
    // status must then speak of writing, not of creating, and the partial file must be gone.
    HeapText heap(std::string(200'000, 'g'));
    EXPECT_EQ(writeGPXFile("/volumes/QUENDRAL/", "", path.c_str(), &heap.bytes), 0);
    EXPECT_EQ(std::string(DEBUG_STATUS), "writeGPXFile - Error writing file: " + path);
    EXPECT_EQ(logLines().back(), DEBUG_STATUS);
    EXPECT_FALSE(fileExists(path));
}

} // namespace
