// Damaged logs built by hand: what the iterator reads from them (through a read-only
// open, which changes nothing), what a writable open does (cuts a torn tail and
// resumes there, or refuses with Corruption and changes nothing), and what it does when
// the verdict waits for the position from which the log will be read.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/directory_image.h"
#include "support/model_knobs.h"
#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

void sealHeader(std::string& img) { put32(img, 0, crcOf(img, 4, 13)); }

// A 4096-byte image whose first record is damaged in one way. `written`: the failing
// bytes lie in a sector that holds other bytes of the record, so it was written and no
// torn write can have left it: the damage is refused even at the tail. The one other
// kind is a header that checks and says the record runs past the end of the file, as a
// write cut short leaves it.
struct DamageKind {
  std::string name;
  std::function<void(std::string&)> damage;
  bool written = true;
};

std::vector<DamageKind> damageKinds() {
  return {
      {"RecSizeBelowHeader", [](std::string& img) { put32(img, 8, 12); sealHeader(img); }},
      {"RecSizePastEnd", [](std::string& img) { put32(img, 8, 1000000); sealHeader(img); }, false},
      {"BadHeaderChecksum", [](std::string& img) { img[0] ^= 0x40; }},
      {"BadRecordChecksum", [](std::string& img) { img[22] ^= 0x01; }},
      {"FlippedLastRecBit", [](std::string& img) { img[12] ^= 0x10; }},
      {"PieceOffsetsBackwards", [](std::string& img) {
         put32(img, 13, 4);
         put32(img, 17, 2);
         HandRecord::Seal(img);
       }},
      {"PieceOffsetPastRecSize", [](std::string& img) {
         put32(img, 17, 5000);
         HandRecord::Seal(img);
       }},
      {"NoPieces", [](std::string& img) {
         img[12] = char(WAL::Insert | 0x10);
         HandRecord::Seal(img);
       }},
  };
}

std::string imageA() { return Image({Rec("a1"), Rec("a2")}); }
std::string imageC() { return Image({Rec("c1")}); }
std::string damaged(const DamageKind& kind) {
  std::string img = Image({HandRecord{WAL::Insert, {"dd", "ddd"}, false}});
  kind.damage(img);
  return img;
}

struct Case {
  std::string name;
  std::map<uint32_t, std::string> files;  // segment id -> bytes
  // Read-only open, then the iterator from the log's start.
  size_t readOnlyRecords;
  std::string readOnlyError;  // "" for OK, else the Corruption message
  // Writable open.
  std::string openError;                   // "" for OK, else the Corruption message
  std::map<uint32_t, uint64_t> sizesAfter;  // when the open succeeds
  // The largest image one write can make: valid log that begins this far past the
  // damaged image's start cannot belong to it.
  uint32_t bufferSize = 4096;
  uint32_t segmentSize = 1073741824;
  // The segment a refusal names.
  uint32_t refusedSegment = 1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::string a = imageA(), c = imageC();
  out.push_back({"Clean", {{1, a + c}}, 3, "", "", {{1, 8192}}});
  out.push_back({"ShortRemainder", {{1, a + std::string(10, 'g')}}, 2, "", "", {{1, 4096}}});
  // Records complete, the padding of the image cut short.
  out.push_back({"PaddingCut", {{1, a + c.substr(0, 100)}}, 2, "", "", {{1, 4096}}});
  // The image's records end exactly at the end of the file without a lastRec record.
  std::string noLast = HandRecord{WAL::Insert, {"x"}, false}.Bytes();
  out.push_back({"NoLastRecord", {{1, a + noLast}}, 2, "", "", {{1, 4096}}});
  // A torn image whose surviving prefix holds a valid record on a 4096 boundary: that
  // record precedes the tear and must not be taken for data after damage.
  std::string torn = Image({Rec(std::string(4096 - 17, 'p')), Rec(std::string(4096 - 17, 'q')),
                            Rec(std::string(100, 'r'))});
  out.push_back({"TornFinalImage", {{1, a + torn.substr(0, 8192 + 50)}}, 2, "", "", {{1, 4096}}});
  // A torn last image of one segment followed only by the empty segment a flusher
  // switched to while it was queued (as earlier versions did). Writing resumes where the
  // valid log ends, in the segment short of its limit: the empty one after it goes, or
  // the next open would find that segment short before later log.
  out.push_back({"TornTailBeforeEmptyNewest", {{1, a + torn.substr(0, 6000)}, {2, ""}}, 2, "", "", {{1, 4096}}});
  out.push_back({"TornTailBeforeTwoEmptySegments", {{1, a + torn.substr(0, 6000)}, {2, ""}, {3, ""}},
                 2, "", "", {{1, 4096}}});
  // A segment that reached its limit, then the empty one begun after it: writing
  // resumes in that one.
  out.push_back({"FullSegmentBeforeEmptyNewest", {{1, a}, {2, ""}}, 2, "", "", {{1, 4096}, {2, 0}}, 4096, 4096});
  // The writer begins a segment only once the one before reached its limit, so one that
  // ends short of it before a later segment, even an empty one the writer had begun,
  // was emptied or cut afterwards: the batches it held are gone.
  const std::string begun = ", yet the writer had begun segment 3 after it";
  out.push_back({"EmptySegmentBeforeAnother", {{1, a}, {2, ""}, {3, ""}}, 2, "",
                 "Log segment 2 ends at 2:0, short of its limit of 4096 bytes" + begun, {}, 4096, 4096, 2});
  out.push_back({"LastLogEmptiedBeforeEmptyNewest", {{1, a + c}, {2, ""}, {3, ""}}, 3, "",
                 "Log segment 2 ends at 2:0, short of its limit of 8192 bytes" + begun, {}, 4096, 8192, 2});
  out.push_back({"LastLogCutBeforeEmptyNewest", {{1, a + c}, {2, a}, {3, ""}}, 5, "",
                 "Log segment 2 ends at 2:4096, short of its limit of 8192 bytes" + begun, {}, 4096, 8192, 2});
  // The writer begins a segment only once the one before reached its limit, so one that
  // ends short of it while a later segment holds log was emptied or cut afterwards.
  const std::string hole = ", yet segment 3 after it holds log";
  out.push_back({"EmptiedSegmentInTheMiddle", {{1, a}, {2, ""}, {3, c}}, 3, "",
                 "Log segment 2 ends at 2:0, short of its limit of 4096 bytes" + hole, {}, 4096, 4096, 2});
  out.push_back({"SegmentCutAtAnImage", {{1, a + c}, {2, a}, {3, c}}, 6, "",
                 "Log segment 2 ends at 2:4096, short of its limit of 8192 bytes" + hole, {}, 4096, 8192, 2});
  // The last segment holding log may end anywhere.
  out.push_back({"LastSegmentShort", {{1, a + c}, {2, a}}, 5, "", "", {{1, 8192}, {2, 4096}}, 4096, 8192});

  for (const DamageKind& kind : damageKinds()) {
    const std::string d = damaged(kind);
    const std::string writtenError = "Damaged log record at 1:4096 inside a complete image";
    if (kind.written) {
      out.push_back({kind.name + "AtTail", {{1, a + d}}, 2, "1:4096", writtenError, {}});
    } else {
      out.push_back({kind.name + "AtTail", {{1, a + d}}, 2, "", "", {{1, 4096}}});
    }
    out.push_back({kind.name + "FollowedByValidImage", {{1, a + d + c}}, 2, "1:4096",
                   "Damaged log record at 1:4096 is followed by a valid record at 1:8192", {}});
    out.push_back({kind.name + "FollowedBySegment", {{1, a + d}, {2, c}}, 2, "1:4096",
                   kind.written ? writtenError : "Damaged log at 1:4096 is followed by segment 2",
                   {}});
  }
  // With larger buffers one write may make several pages, landed in any order, and only
  // the last write can be torn. A lost page, then a whole image within one write's
  // reach, reads as a lost first page of the final write: the bytes cannot tell it from
  // a lost page of an earlier image, and the tear wins. Log after an image seen to end
  // is damage before later log, and so is a damaged header in a page that landed.
  const std::string badHeader = damaged({"BadHeaderChecksum", [](std::string& img) { img[0] ^= 0x40; }});
  const std::string laterAt8192 = "Damaged log record at 1:4096 is followed by a valid record at 1:8192";
  out.push_back({"LostPageThenImageWithinOneBuffer", {{1, a + std::string(4096, '\0') + c}}, 2, "", "", {{1, 4096}},
                 65536});
  out.push_back({"LostPageThenTwoImagesWithinOneBuffer", {{1, a + std::string(4096, '\0') + c + c}}, 2, "1:4096",
                 laterAt8192, {}, 65536});
  // The damaged image's last record is seen (its header checks) and ends before the
  // later image: that image was a later write.
  std::string payloadLost = Image({Rec(std::string(600, 'p'))});
  std::fill_n(payloadLost.begin() + 512, 512, '\0');
  out.push_back({"LostPayloadOfClosedImageThenImage", {{1, a + payloadLost + c}}, 2, "1:4096", laterAt8192, {},
                 65536});
  out.push_back({"DamageThenImageWithinOneBuffer", {{1, a + badHeader + c}}, 2, "1:4096",
                 "Damaged log record at 1:4096 inside a complete image", {}, 65536});
  out.push_back({"DamageThenTwoImagesWithinOneBuffer", {{1, a + badHeader + c + c}}, 2, "1:4096", laterAt8192, {},
                 65536});
  // One write of two pages whose first record ends on the page boundary: with that
  // record's payload lost (its header left), the write is torn, not damage.
  std::string twoPages = Image({Rec(std::string(4096 - 17, 'p')), Rec("q")});
  std::fill_n(twoPages.begin() + 1024, 512, '\0');
  out.push_back({"LostSectorInRecordEndingOnPage", {{1, a + twoPages}}, 2, "", "", {{1, 4096}}, 65536});
  // The final image holds several records, one header damaged: the records after it
  // close the image, so it was written whole. Its first record is 19 bytes long.
  const std::string three = Image({Rec("x1"), Rec("x2"), Rec("x3")});
  std::string headFlipped = three, secondFlipped = three, headZeroed = three;
  headFlipped[10] ^= 0x20;
  secondFlipped[20] ^= 0x01;
  std::fill_n(headZeroed.begin(), 17, '\0');
  out.push_back({"FirstHeaderOfSeveralDamaged", {{1, a + headFlipped}}, 2, "1:4096",
                 "Damaged log record at 1:4096 inside a complete image", {}});
  out.push_back({"SecondHeaderOfSeveralDamaged", {{1, a + secondFlipped}}, 3, "1:4115",
                 "Damaged log record at 1:4115 inside a complete image", {}});
  // A header that reads as zeros was never written: a tear. A damaged header in a
  // sector that was written is damage, even when a page of its image reads as lost.
  out.push_back({"FirstHeaderOfSeveralZeroed", {{1, a + headZeroed}}, 2, "", "", {{1, 4096}}});
  std::string lostPage = Image({Rec("x1"), Rec(std::string(9000, 'p')), Rec("x3")});
  lostPage[10] ^= 0x20;
  std::fill_n(lostPage.begin() + 4096, 4096, '\0');
  out.push_back({"DamagedHeaderThenLostPage", {{1, a + lostPage}}, 2, "1:4096",
                 "Damaged log record at 1:4096 inside a complete image", {}, 16384});
  return out;
}

// A case's segment files in a directory of their own, and their bytes as they stand.
template <class CaseT>
class SegmentFilesTest : public ::testing::TestWithParam<CaseT> {
 protected:
  std::map<uint32_t, std::string> snapshot() {
    std::map<uint32_t, std::string> now;
    for (const auto& [id, bytes] : this->GetParam().files) now[id] = test::ReadRawFile(path(id));
    return now;
  }
  std::string path(uint32_t id) { return dir.File("wal." + std::to_string(id)); }
  // A refusal's text names the segment file holding the damage.
  std::string inSegment(const std::string& text, uint32_t id = 1) { return text + " (" + path(id) + ")"; }
  WAL::WALConfig config() {
    auto cfg = Config(dir.Path());
    cfg.BufferSize = this->GetParam().bufferSize;
    return cfg;
  }

  TempDir dir;
};

class WALDamage : public SegmentFilesTest<Case> {
 protected:
  WAL::WALConfig config() {
    auto cfg = SegmentFilesTest<Case>::config();
    cfg.SegmentSize = GetParam().segmentSize;
    return cfg;
  }
};

TEST_P(WALDamage, IteratorAndOpen) {
  const Case& c = GetParam();
  for (const auto& [id, bytes] : c.files) test::WriteRawFile(path(id), bytes);
  const auto before = snapshot();

  {
    auto cfg = config();
    cfg.ReadOnly = true;
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    ReadResult r = ReadLog(wal);
    EXPECT_EQ(r.records.size(), c.readOnlyRecords);
    if (c.readOnlyError.empty()) {
      EXPECT_TRUE(r.status.IsOK()) << r.status;
    } else {
      EXPECT_EQ(r.status.ErrorCode(), Status::Corruption);
      EXPECT_EQ(r.status.Message(), c.readOnlyError);
    }
  }
  EXPECT_EQ(snapshot(), before) << "a read-only open changed the files";

  {
    WAL wal(config());
    Status s = wal.Open();
    if (!c.openError.empty()) {
      EXPECT_EQ(s.ErrorCode(), Status::Corruption);
      EXPECT_EQ(s.Message(), inSegment(c.openError, c.refusedSegment));
      EXPECT_EQ(snapshot(), before) << "a refused open changed the files";
      return;
    }
    ASSERT_TRUE(s.IsOK()) << s;
    for (const auto& [id, bytes] : c.files) {
      if (!c.sizesAfter.contains(id)) {
        EXPECT_FALSE(std::filesystem::exists(path(id))) << id << " was not removed";
      }
    }
    for (const auto& [id, size] : c.sizesAfter) EXPECT_EQ(test::ReadRawFile(path(id)).size(), size) << id;
    ReadResult r = ReadLog(wal);
    EXPECT_TRUE(r.status.IsOK()) << r.status;
    EXPECT_EQ(r.records.size(), c.readOnlyRecords);
    // Writing resumes where the valid log ended, and a reopen finds old and new records.
    WALOffset tail, off;
    wal.GetTailOffset(tail);
    ASSERT_TRUE(Append(wal, WAL::Insert, {"resumed"}, off).IsOK());
    EXPECT_EQ(off, tail);
    EXPECT_EQ(off.SegOffset % 4096, 0u);
    ASSERT_TRUE(wal.Sync().IsOK());
  }
  WAL wal(config());
  ASSERT_TRUE(wal.Open().IsOK());
  ReadResult r = ReadLog(wal);
  EXPECT_TRUE(r.status.IsOK()) << r.status;
  ASSERT_EQ(r.records.size(), c.readOnlyRecords + 1);
  EXPECT_EQ(r.records.back().pieces, std::vector<std::string>{"resumed"});
}

INSTANTIATE_TEST_SUITE_P(Table, WALDamage, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A tear that may hide damage to the image before it is cut all the same, and the
// warning says where, in which file, and which valid log went with it.
TEST(WALDamageWarning, ACutThatTakesValidLogNamesTheSegmentAndOffsets) {
  TempDir dir;
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("[%l] %v");
  auto logger = std::make_shared<spdlog::logger>("wal", sink);
  logger->set_level(spdlog::level::warn);
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "deferred" : "at once");
    test::WriteRawFile(dir.File("wal.1"), imageA() + std::string(4096, '\0') + imageC());
    lines.str("");
    auto cfg = Config(dir.Path());
    cfg.BufferSize = 65536;
    cfg.DeferDamageCheck = defer;
    cfg.ExternalSpdLogger = logger;
    WAL wal(cfg);
    Status s = wal.Open();
    if (defer && s.IsOK()) s = wal.CheckDamageFrom(WALOffset{1, 0}, WALOffset{1, 0});
    ASSERT_TRUE(s.IsOK()) << s;
    EXPECT_EQ(test::ReadRawFile(dir.File("wal.1")).size(), 4096u);
    logger->flush();
    EXPECT_NE(lines.str().find("[warning] WAL::Open cutting torn tail of 8192 bytes at 1:4096 in " + dir.File("wal.1") +
                               ": the damage at 1:4096 may be a lost block of the final write, and the valid log "
                               "from 1:8192 on may belong to it"),
              std::string::npos)
        << lines.str();
  }
}

// Deferring the verdict (DeferDamageCheck): Open notes the damage and finds where the
// log ends past it; CheckDamageFrom then refuses damage from the reader's start on and
// leaves damage before it in place. A torn final image is cut only after the verdict,
// and one lying before the start was written whole, so it counts as damage.
struct DeferredCase {
  std::string name;
  std::map<uint32_t, std::string> files;  // segment id -> bytes
  WALOffset start;
  std::string openError;     // Corruption message of Open itself, "" for OK
  std::string verdictError;  // Corruption message of CheckDamageFrom, "" for OK
  std::map<uint32_t, uint64_t> sizesAfter;
  WALOffset tailAfter;
  std::string warnAt;  // the damaged record named by the warn line, "" for none
  uint32_t bufferSize = 4096;
  // Up to where a reader already holds the log; start when it is lower.
  WALOffset persisted{};
  // Open finds nothing to judge, so the log takes records before the verdict.
  bool clean = false;
};

void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.name; }

std::vector<DeferredCase> deferredCases() {
  const std::string a = imageA(), c = imageC();
  const std::string d = damaged({"BadRecordChecksum", [](std::string& img) { img[22] ^= 0x01; }, true});
  const std::string badHeader = damaged({"BadHeaderChecksum", [](std::string& img) { img[0] ^= 0x40; }});
  const std::string torn = Image({Rec(std::string(4096 - 17, 'p')), Rec(std::string(4096 - 17, 'q')),
                                  Rec(std::string(100, 'r'))})
                               .substr(0, 6000);
  const std::string laterLog = "Damaged log record at 1:4096 is followed by a valid record at 1:8192";
  std::vector<DeferredCase> out;
  out.push_back({"Clean", {{1, a + c}}, {1, 0}, "", "", {{1, 8192}}, {1, 8192}, "", 4096, {}, true});
  out.push_back({"DamageBeforeStart", {{1, a + d + c + c}}, {1, 8192}, "", "", {{1, 16384}}, {1, 16384}, "1:4096"});
  out.push_back({"DamageAtStart", {{1, a + d + c + c}}, {1, 4096}, "", laterLog, {}, {}, ""});
  out.push_back({"DamageAfterStart", {{1, a + d + c + c}}, {1, 0}, "", laterLog, {}, {}, ""});
  out.push_back({"DamagedFinalImageBeforeStart", {{1, a + d}}, {1, 8192}, "", "", {{1, 8192}}, {1, 8192}, "1:4096"});
  out.push_back({"DamagedFinalImageAtStart", {{1, a + d}}, {1, 4096}, "",
                 "Damaged log record at 1:4096 inside a complete image", {}, {}, ""});
  // The torn image after the damage is cut once the damage is judged harmless.
  out.push_back({"DamageThenTornImage", {{1, a + d + c + torn}}, {1, 12288}, "", "", {{1, 12288}}, {1, 12288},
                 "1:4096"});
  out.push_back({"DamageThenTornImageRefused", {{1, a + d + c + torn}}, {1, 4096}, "", laterLog, {}, {}, ""});
  out.push_back({"DamageThenTornImageAtStart", {{1, a + d + torn}}, {1, 8192}, "", "", {{1, 8192}}, {1, 8192},
                 "1:4096"});
  // A damaged header leaves the end of its image unknown, and no image ends between it
  // and the torn one: that is known to begin at 8192 only when the reader's start is
  // there.
  out.push_back({"HeaderDamageThenTornImageAfterStart", {{1, a + badHeader + torn}}, {1, 6000}, "",
                 "Torn log at 1:8192 follows the damaged log record at 1:4096 with no complete image between them",
                 {}, {}, ""});
  // The tear a crash leaves right after an image with a damaged payload: a page that
  // reads as zeros, or too few bytes for a record. The damaged image's headers tell where
  // it ends, so the tear is cut as in a log without the damage, whether the reader
  // starts at the tear or at a record between the damage and the tear; kept from the
  // damage on, the damage is refused. The first record of `dFirst` is damaged, the
  // second (at 1:4122) closes the image.
  std::string dFirst = Image({HandRecord{WAL::Insert, {"dd", "ddd"}, false}, Rec("e1")});
  dFirst[22] ^= 0x01;
  const std::string damagedImage = "Damaged log record at 1:4096 inside a complete image";
  struct Tear {
    std::string name;
    std::string bytes;
  };
  for (const Tear& tear : {Tear{"ZeroPage", std::string(4096, '\0')}, Tear{"OneByte", torn.substr(0, 1)},
                           Tear{"EighteenBytes", torn.substr(0, 18)}}) {
    out.push_back({"DamageThen" + tear.name + "AtStart", {{1, a + d + tear.bytes}}, {1, 8192}, "", "", {{1, 8192}},
                   {1, 8192}, "1:4096"});
    out.push_back({"DamagedFirstRecordThen" + tear.name + "AfterStart", {{1, a + dFirst + tear.bytes}}, {1, 4122},
                   "", "", {{1, 8192}}, {1, 8192}, "1:4096"});
    out.push_back({"DamageAtStartThen" + tear.name, {{1, a + d + tear.bytes}}, {1, 4096}, "", damagedImage, {}, {},
                   ""});
    // Past a damaged header nothing tells where its image ends: the tear is found from
    // the reader's start.
    out.push_back({"HeaderDamageThen" + tear.name + "AtStart", {{1, a + badHeader + tear.bytes}}, {1, 8192}, "", "",
                   {{1, 8192}}, {1, 8192}, "1:4096"});
    out.push_back({"HeaderDamageAtStartThen" + tear.name, {{1, a + badHeader + tear.bytes}}, {1, 4096}, "",
                   damagedImage, {}, {}, ""});
  }
  // A lost page followed by valid log is damage, not a tear, even after tolerated damage.
  out.push_back({"DamageThenZeroPageThenImage", {{1, a + d + std::string(4096, '\0') + c}}, {1, 8192}, "",
                 "Damaged log record at 1:8192 is followed by a valid record at 1:12288", {}, {}, ""});
  // A damaged header in the final image whose end cannot be told: refused when read,
  // kept when the reader's start lies past it.
  out.push_back({"HeaderDamageAtStart", {{1, a + c + badHeader}}, {1, 8192}, "",
                 "Damaged log record at 1:8192 inside a complete image", {}, {}, ""});
  out.push_back({"HeaderDamageBeforeStart", {{1, a + c + badHeader}}, {1, 12288}, "", "", {{1, 12288}}, {1, 12288},
                 "1:8192"});
  out.push_back({"HeaderDamageBeforeLaterImage", {{1, a + badHeader + c}}, {1, 8192}, "", "", {{1, 12288}},
                 {1, 12288}, "1:4096", 65536});
  out.push_back({"HeaderDamageBeforeTornImage", {{1, a + badHeader + c + torn}}, {1, 8192}, "", "", {{1, 12288}},
                 {1, 12288}, "1:4096", 65536});
  // Damage in an older segment, and the last one's torn image is cut.
  out.push_back({"HeaderDamagedSegmentFollowedBySegment", {{1, a + badHeader}, {2, c}}, {2, 0}, "", "",
                 {{1, 8192}, {2, 4096}}, {2, 4096}, "1:4096"});
  out.push_back({"HeaderDamagedSegmentFollowedBySegmentRefused", {{1, a + badHeader}, {2, c}}, {1, 4096}, "",
                 "Damaged log record at 1:4096 inside a complete image", {}, {}, ""});
  out.push_back({"DamagedOlderSegmentTornLastSegment", {{1, a + d}, {2, c + torn}}, {2, 0}, "", "",
                 {{1, 8192}, {2, 4096}}, {2, 4096}, "1:4096"});
  // A torn image is cut only where no reader holds the log past its start: past it, the
  // image's write had returned.
  out.push_back({"TornImageAtPersisted", {{1, a + torn}}, {1, 0}, "", "", {{1, 4096}}, {1, 4096}, "", 4096, {1, 4096}});
  const std::string belowPersisted =
      "Damaged log image at 1:4096 lies below 1:8192, up to which the log was already persisted";
  out.push_back(
      {"TornImageBelowPersisted", {{1, a + torn}}, {1, 4096}, "", belowPersisted, {}, {}, "", 4096, {1, 8192}});
  out.push_back({"ZeroPageBelowPersisted", {{1, a + std::string(4096, '\0')}}, {1, 0}, "",
                 belowPersisted, {}, {}, "", 4096, {1, 8192}});
  out.push_back({"TornSegmentBelowPersistedNextSegment", {{1, a + torn}, {2, ""}}, {1, 0}, "",
                 "Damaged log image at 1:4096 lies below 2:0, up to which the log was already persisted", {}, {}, "",
                 4096, {2, 0}});
  // Below the start the torn image is not read, but the log must still reach the start.
  out.push_back({"TornImageEndsBeforeStart", {{1, a + c.substr(0, 4095)}}, {1, 8192}, "",
                 "Log ends at 1:8191 inside a damaged image, before 1:8192, where it is read from", {}, {}, ""});
  out.push_back({"ZeroPageBeforeStart", {{1, a + std::string(4096, '\0')}}, {1, 8192}, "", "",
                 {{1, 8192}}, {1, 8192}, "1:4096"});
  // A log that ends cleanly below where a reader held it has lost records that were
  // synced: the segment that should hold the position ends before it, or no segment
  // holds it.
  const std::string endsBelow = ", up to which the log was already persisted";
  out.push_back(
      {"CleanEndAtPersisted", {{1, a + c}}, {1, 0}, "", "", {{1, 8192}}, {1, 8192}, "", 4096, {1, 8192}, true});
  out.push_back({"CleanEndBelowPersisted", {{1, a + c}}, {1, 0}, "", "Log ends at 1:8192 below 1:12288" + endsBelow,
                 {}, {}, "", 4096, {1, 12288}, true});
  out.push_back({"CleanEndBelowPersistedSegment", {{1, a}}, {1, 0}, "", "Log ends at 1:4096 below 2:0" + endsBelow, {},
                 {}, "", 4096, {2, 0}, true});
  // An older segment that ends short of its limit before later log is a hole wherever
  // a reader holds the log.
  out.push_back({"OlderSegmentEndsBelowPersisted", {{1, a}, {2, c}}, {1, 0}, "",
                 "Log segment 1 ends at 1:4096, short of its limit of 1073741824 bytes, yet segment 2 after it holds "
                 "log",
                 {}, {}, "", 4096, {1, 8192}});
  out.push_back({"ShortOlderSegmentBeforeStart", {{1, a}, {2, c}}, {2, 0}, "", "", {{1, 4096}, {2, 4096}}, {2, 4096},
                 "1:4096"});
  // The torn image is cut at persisted; the log then ends there.
  out.push_back({"TornImageCutAtPersisted", {{1, a + c + torn}}, {1, 4096}, "", "", {{1, 8192}}, {1, 8192}, "", 4096,
                 {1, 8192}});
  return out;
}

class WALDeferredDamage : public SegmentFilesTest<DeferredCase> {
 protected:
  WAL::WALConfig config() {
    auto cfg = SegmentFilesTest<DeferredCase>::config();
    cfg.DeferDamageCheck = true;
    cfg.ExternalSpdLogger = logger;
    return cfg;
  }
  std::string logText() {
    logger->flush();
    return lines.str();
  }

  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("[%l] %v");
    auto l = std::make_shared<spdlog::logger>("wal", sink);
    l->set_level(spdlog::level::warn);
    return l;
  }();
};

TEST_P(WALDeferredDamage, OpenThenVerdict) {
  const DeferredCase& c = GetParam();
  for (const auto& [id, bytes] : c.files) test::WriteRawFile(path(id), bytes);
  const auto before = snapshot();
  // A refusal is the expected Corruption and changes no file.
  const auto expectRefused = [&](const Status& s, const std::string& message, const char* what) {
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
    EXPECT_EQ(s.Message(), inSegment(message));
    EXPECT_EQ(snapshot(), before) << what << " changed the files";
  };
  {
    WAL wal(config());
    Status s = wal.Open();
    if (!c.openError.empty()) {
      expectRefused(s, c.openError, "a refused open");
      return;
    }
    ASSERT_TRUE(s.IsOK()) << s;
    EXPECT_EQ(snapshot(), before) << "the open changed the files before the verdict";
    WALOffset off;
    if (!c.clean) {
      EXPECT_EQ(Append(wal, WAL::Insert, {"early"}, off).ErrorCode(), Status::Invalid);
      EXPECT_EQ(wal.Trim(WALOffset{9, 0}).ErrorCode(), Status::Invalid);
    }
    s = wal.CheckDamageFrom(c.start, std::max(c.start, c.persisted));
    if (!c.verdictError.empty()) {
      expectRefused(s, c.verdictError, "a refused verdict");
      return;
    }
    ASSERT_TRUE(s.IsOK()) << s;
    for (const auto& [id, size] : c.sizesAfter) EXPECT_EQ(test::ReadRawFile(path(id)).size(), size) << id;
    WALOffset tail;
    wal.GetTailOffset(tail);
    EXPECT_EQ(tail, c.tailAfter);
    const std::string warn =
        "[warning] WAL::Open damaged log record at " + c.warnAt + " lies before " + c.start.String();
    EXPECT_EQ(logText().find(warn) != std::string::npos, !c.warnAt.empty()) << logText();
    ASSERT_TRUE(Append(wal, WAL::Insert, {"resumed"}, off).IsOK());
    EXPECT_EQ(off, tail);
    ASSERT_TRUE(wal.Sync().IsOK());
  }
  // The reopened log reads from the start to the new record.
  WAL wal(config());
  ASSERT_TRUE(wal.Open().IsOK());
  ASSERT_TRUE(wal.CheckDamageFrom(c.start, std::max(c.start, c.persisted)).IsOK());
  ReadResult r = ReadLog(wal, c.start);
  EXPECT_TRUE(r.status.IsOK()) << r.status;
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records.back().pieces, std::vector<std::string>{"resumed"});
  EXPECT_EQ(r.records.back().offset, c.tailAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, WALDeferredDamage, ::testing::ValuesIn(deferredCases()),
                         [](const auto& info) { return info.param.name; });

// The final image of a log written by the real writer, damaged as a power cut or a bad
// disk would: three records synced as a first image, then one shape's records synced as
// the final image. A power cut during that write loses whole 512-byte sectors of it
// (they read as zeros), keeps only a prefix of its bytes (the rest reads as zeros), or
// the file's end; each such tear is cut at the image's start (or, when only bytes that
// were zeros anyway are lost, the image is kept whole), and the log takes records after
// it and reads them back after a reopen. A flipped header byte (piece offsets included)
// is damage to a record that was written, wherever it lies in the image and whatever
// runs of zeros the values hold: refused, the file unchanged.
struct FinalImageShape {
  std::string name;
  int records;
  // The payload of final record i; each begins "record <n> ".
  std::function<std::string(int)> payload;
  // Values holding zero sectors can pass for lost sectors: only header flips are judged
  // in them.
  bool zeroRuns = false;
  // Each record carries a key and a meta piece before its payload, so that its header
  // holds piece offsets past the first.
  bool withKeyAndMeta = false;
};

void PrintTo(const FinalImageShape& shape, std::ostream* os) { *os << shape.name; }

std::string filledPayload(int record, size_t size) {
  std::string payload = "record " + std::to_string(record) + " ";
  payload.resize(size, char('a' + record % 26));
  return payload;
}

std::vector<FinalImageShape> finalImageShapes() {
  return {
      // Records on 4096 and 512 boundaries.
      {"Fixed1024", 20, [](int i) { return filledPayload(3 + i, 1024 - 17); }},
      // Fixed-size documents: 400 records of 128 bytes, a final write of 13 pages with
      // a record beginning on every page.
      {"Fixed128", 400, [](int i) { return filledPayload(3 + i, 128 - 17); }},
      // Records spanning pages, so that lost sectors fall inside a record.
      {"Long9000", 3, [](int i) { return filledPayload(3 + i, 9000 - 17); }},
      // Sizes that walk the headers across sector boundaries.
      {"Mixed", 40, [](int i) { return filledPayload(3 + i, size_t(1 + (i * 397) % 1100)); }},
      // Each value holds two pages of zeros (so a whole aligned page) between letters.
      {"ZeroPages", 3,
       [](int i) { return filledPayload(3 + i, 700) + std::string(8192, '\0') + filledPayload(3 + i, 900); }, true},
      // A key, a meta and a 12,000-byte value with a zero middle, as the engine logs them.
      {"KeyMetaZeroMiddle", 2,
       [](int i) { return filledPayload(3 + i, 2000) + std::string(8000, '\0') + filledPayload(3 + i, 2000); }, true,
       true},
      {"KeyMetaValue", 6, [](int i) { return filledPayload(3 + i, size_t(300 + i * 911)); }, false, true},
  };
}

// How many tears the within-a-sector sweep tries: every byte of the final image with
// KRILL_WAL_TEAR_SWEEP=1, else samples (see the test).
bool fullTearSweep() { return test::ModelSettingFromEnvironment("KRILL_WAL_TEAR_SWEEP", 0) != 0; }

class WALFinalImage : public ::testing::TestWithParam<FinalImageShape> {
 protected:
  void SetUp() override {
    cfg = Config(dir.Path());
    cfg.BufferSize = 65536;
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    auto add = [&](const std::vector<std::string>& pieces) {
      WALOffset off;
      EXPECT_TRUE(Append(wal, WAL::Insert, pieces, off).IsOK());
      records.push_back(pieces);
      return off.SegOffset;
    };
    for (int i = 0; i < 3; i++) add({filledPayload(i, 1024 - 17)});
    ASSERT_TRUE(wal.Sync().IsOK());
    WALOffset tail;
    wal.GetTailOffset(tail);
    start = tail.SegOffset;
    for (int i = 0; i < GetParam().records; i++) {
      std::vector<std::string> pieces{GetParam().payload(i)};
      if (GetParam().withKeyAndMeta) pieces.insert(pieces.begin(), {"key" + std::to_string(i), std::string(16, 'm')});
      recs.push_back(add(pieces));
    }
    recordsEnd = recs.back() + 13 + 4 * uint32_t(records.back().size());
    for (const std::string& piece : records.back()) recordsEnd += uint32_t(piece.size());
    ASSERT_TRUE(wal.Sync().IsOK());
    pristine = test::ReadRawFile(segPath());
    ASSERT_EQ(recs.front(), start);
    ASSERT_LE(pristine.size() - start, cfg.BufferSize) << "the final records make one image";
  }

  std::string segPath() { return dir.File("wal.1"); }

  // The final image's records are cut, or kept when the damage left all their bytes.
  void ExpectTear(const std::string& bytes) {
    const bool whole = bytes.size() == pristine.size() &&
                       bytes.compare(start, recordsEnd - start, pristine, start, recordsEnd - start) == 0;
    const size_t kept = whole ? records.size() : 3;
    test::WriteRawFile(segPath(), bytes);
    {
      auto ro = cfg;
      ro.ReadOnly = true;
      WAL wal(ro);
      ASSERT_TRUE(wal.Open().IsOK());
      ExpectRecords(ReadLog(wal), kept);
    }
    ASSERT_EQ(test::ReadRawFile(segPath()), bytes) << "a read-only open changed the file";
    {
      WAL wal(cfg);
      Status s = wal.Open();
      ASSERT_TRUE(s.IsOK()) << s;
      EXPECT_EQ(test::ReadRawFile(segPath()), whole ? bytes : bytes.substr(0, start));
      ExpectRecords(ReadLog(wal), kept);
      WALOffset off;
      ASSERT_TRUE(Append(wal, WAL::Insert, {"resumed"}, off).IsOK());
      EXPECT_EQ(off, (WALOffset{1, whole ? uint32_t(pristine.size()) : start}));
      ASSERT_TRUE(wal.Sync().IsOK());
    }
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    ReadResult r = ReadLog(wal);
    ASSERT_EQ(r.records.size(), kept + 1);
    EXPECT_EQ(r.records.back().pieces, std::vector<std::string>{"resumed"});
    r.records.pop_back();
    ExpectRecords(r, kept);
  }

  // Refused with the damaged record named, nothing changed; a reader stops there.
  void ExpectDamaged(const std::string& bytes, size_t record) {
    test::WriteRawFile(segPath(), bytes);
    const std::string at = WALOffset{1, recs[record]}.String();
    {
      auto ro = cfg;
      ro.ReadOnly = true;
      WAL wal(ro);
      ASSERT_TRUE(wal.Open().IsOK());
      ReadResult r = ReadLog(wal);
      EXPECT_EQ(r.status.ErrorCode(), Status::Corruption);
      EXPECT_EQ(r.status.Message(), at);
      r.status = Status();
      ExpectRecords(r, 3 + record);
    }
    WAL wal(cfg);
    Status s = wal.Open();
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
    EXPECT_EQ(s.Message(), "Damaged log record at " + at + " inside a complete image (" + segPath() + ")");
    EXPECT_EQ(test::ReadRawFile(segPath()), bytes) << "a refused open changed the file";
  }

  void ExpectRecords(const ReadResult& r, size_t count) {
    EXPECT_TRUE(r.status.IsOK()) << r.status;
    ASSERT_EQ(r.records.size(), count);
    for (size_t i = 0; i < count; i++) EXPECT_EQ(r.records[i].pieces, records[i]) << i;
  }

  uint32_t sectors() const { return uint32_t(pristine.size() - start) / 512; }
  std::string zeroed(std::string bytes, uint32_t fromSector, uint32_t toSector) const {
    std::fill(bytes.begin() + start + 512 * fromSector, bytes.begin() + start + 512 * toSector, '\0');
    return bytes;
  }
  // Only the first `landed` bytes of the final image reached the disk; the rest of the
  // file reads as zeros.
  std::string landedPrefix(uint32_t landed) const {
    std::string bytes = pristine;
    std::fill(bytes.begin() + start + landed, bytes.end(), '\0');
    return bytes;
  }
  // The piece offsets of final record i still lie within it.
  bool offsetsInside(const std::string& bytes, size_t i) const {
    const uint32_t at = recs[i];
    const uint32_t n = uint32_t(records[3 + i].size());
    const uint32_t dataLen = uint32_t(recordSize(i)) - (13 + 4 * n);
    uint32_t prev = 0;
    for (uint32_t k = 0; k < n; k++) {
      uint32_t off = 0;
      for (int b = 3; b >= 0; b--) off = off << 8 | uint8_t(bytes[at + 13 + 4 * k + uint32_t(b)]);
      if (off < prev || off > dataLen) return false;
      prev = off;
    }
    return true;
  }
  size_t recordSize(size_t i) const {
    size_t size = 13 + 4 * records[3 + i].size();
    for (const std::string& piece : records[3 + i]) size += piece.size();
    return size;
  }

  TempDir dir;
  WAL::WALConfig cfg;
  std::string pristine;
  std::vector<std::vector<std::string>> records;  // of every record, the first image's included
  uint32_t start = 0;                             // the final image's offset
  std::vector<uint32_t> recs;                     // its records' offsets
  uint32_t recordsEnd = 0;                        // where its last record ends
};

TEST_P(WALFinalImage, TornAtSectorsIsCut) {
  for (uint32_t k = 0; k < sectors(); k++) {
    SCOPED_TRACE("sector " + std::to_string(k) + " lost");
    ExpectTear(zeroed(pristine, k, k + 1));
  }
  for (uint32_t k = 1; k < sectors(); k++) {
    SCOPED_TRACE(std::to_string(k) + " sectors lost at the start, or from there on");
    ExpectTear(zeroed(pristine, 0, k));
    ExpectTear(zeroed(pristine, k, sectors()));
  }
  for (uint32_t page = 0; page < sectors(); page += 8) {
    SCOPED_TRACE("page " + std::to_string(page / 8) + " lost");
    ExpectTear(zeroed(pristine, page, page + 8));
  }
  // The file cut at a byte: around each record boundary, and inside the padding.
  std::vector<uint32_t> cuts = {start + 1, recordsEnd + 1, uint32_t(pristine.size()) - 1};
  for (uint32_t at : recs) cuts.insert(cuts.end(), {at - 1, at + 1, at + 16, at + 17});
  for (uint32_t cut : cuts) {
    if (cut <= start || cut >= pristine.size()) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ExpectTear(pristine.substr(0, cut));
  }
  // Sectors lost at random, and the file cut short behind them.
  for (uint32_t seed : test::ModelSeeds<uint32_t>({1, 2, 3}, 100)) {
    std::mt19937 rng(seed);
    for (int run = 0; run < 8; run++) {
      std::string bytes = pristine;
      std::bernoulli_distribution lost(run < 4 ? 0.1 : 0.5);
      for (uint32_t k = 0; k < sectors(); k++) {
        if (lost(rng)) bytes = zeroed(std::move(bytes), k, k + 1);
      }
      if (run % 2 == 1) bytes.resize(std::uniform_int_distribution<size_t>(start + 1, bytes.size() - 1)(rng));
      SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run));
      ExpectTear(bytes);
    }
  }
}

// Storage need not keep a sector being written at a power cut whole: a prefix of the
// write's bytes landed, the rest reads as zeros, with the file at its full length.
TEST_P(WALFinalImage, TornWithinASectorIsCut) {
  const uint32_t imageSize = uint32_t(pristine.size()) - start;
  std::vector<uint32_t> landed;
  for (uint32_t n = 0; n < imageSize; n++) {
    // Every byte of the first header, then samples of the first sector, of the headers
    // of a later and the last record, and of the whole image.
    bool sampled = fullTearSweep() || n < 32 || (n < 512 && n % 61 == 0) || n % 997 == 0;
    for (uint32_t at : {recs[recs.size() / 2], recs.back()}) {
      sampled = sampled || (n + start + 2 >= at && n + start < at + 30 && n % 3 == 0);
    }
    if (sampled) landed.push_back(n);
  }
  for (uint32_t n : landed) {
    SCOPED_TRACE(std::to_string(n) + " bytes of the final image landed");
    ExpectTear(landedPrefix(n));
    if (::testing::Test::HasFailure()) return;
  }
}

// Blocks of one write land in any order, and the sector being written when the power
// went may keep only a prefix of its bytes: wherever that sector lies in the write, with
// the sectors after it landed, the write is torn, not damaged.
TEST_P(WALFinalImage, APartlyLandedSectorAmongLandedOnesIsCut) {
  for (uint32_t k = 0; k < sectors(); k++) {
    for (uint32_t kept : {1u, 12u, 13u, 16u, 17u, 32u, 100u, 511u}) {
      if (!fullTearSweep() && k > 2 && k % 7 != 0) continue;
      SCOPED_TRACE("sector " + std::to_string(k) + " kept " + std::to_string(kept) + " bytes");
      std::string bytes = pristine;
      std::fill_n(bytes.begin() + start + 512 * k + kept, 512 - kept, '\0');
      ExpectTear(bytes);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_P(WALFinalImage, FlippedByteIsRefused) {
  const size_t n = recs.size();
  for (size_t record : {size_t(0), size_t(1), n / 2, n - 1}) {
    if (record >= n) continue;
    const uint32_t headerSize = 13 + 4 * uint32_t(records[3 + record].size());
    for (uint32_t byte = 0; byte < headerSize; byte++) {
      for (int flip : {1 << (byte % 8), 0x5a}) {
        SCOPED_TRACE("record " + std::to_string(record) + " header byte " + std::to_string(byte) + " ^ " +
                     std::to_string(flip));
        std::string bytes = pristine;
        bytes[recs[record] + byte] ^= char(flip);
        // A piece offset flipped to another that lies within the record is told only
        // by the record's checksum, as a damaged payload is: beside a value's zero
        // sectors it reads as a tear (the README lists this).
        if (GetParam().zeroRuns && byte >= 17 && offsetsInside(bytes, record)) continue;
        ExpectDamaged(bytes, record);
      }
    }
    if (GetParam().zeroRuns) continue;
    SCOPED_TRACE("record " + std::to_string(record) + " payload");
    std::string bytes = pristine;
    bytes[recs[record] + recordSize(record) / 2] ^= 0x08;
    ExpectDamaged(bytes, record);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WALFinalImage, ::testing::ValuesIn(finalImageShapes()),
                         [](const auto& info) { return info.param.name; });

// Logs written by the real writer, damaged in one place before their last write: only
// the last write can be torn, so the damage is refused with every file as it was
// wherever later log proves it (an image after the damaged one is seen to end). In the
// image just before the last write, a lost sector that hides where that image ends
// reads exactly as a lost part of the last write, and the tear wins: the log is cut at
// the damaged image, every record before it kept.
enum class ImageKind { Small, BufferFull };

struct WrittenLog {
  std::string name;
  std::vector<ImageKind> images;
};

void PrintTo(const WrittenLog& log, std::ostream* os) { *os << log.name; }

class WALEarlierImage : public ::testing::TestWithParam<WrittenLog> {
 protected:
  void SetUp() override {
    cfg = Config(dir.Path());
    cfg.BufferSize = 16384;
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    int n = 0;
    auto add = [&](size_t size) {
      WALOffset off;
      ASSERT_TRUE(Append(wal, WAL::Insert, {"key" + std::to_string(n), filledPayload(n, size)}, off).IsOK());
      ++n;
    };
    for (ImageKind kind : GetParam().images) {
      WALOffset flushed;
      wal.GetFlushOffset(flushed);
      imageStarts.push_back(flushed.SegOffset);
      if (kind == ImageKind::Small) {
        add(200);
        ASSERT_TRUE(wal.Sync().IsOK());
        continue;
      }
      // Records until the writer closes the full buffer itself; the one that did not fit
      // opens the next image. Two fit, so the image ends a page short of the buffer.
      for (WALOffset now = flushed; now == flushed; wal.GetFlushOffset(now)) add(size_t(5800 + n * 37 % 300));
    }
    ASSERT_TRUE(wal.Sync().IsOK());
    pristine = test::ReadRawFile(dir.File("wal.1"));
  }

  TempDir dir;
  WAL::WALConfig cfg;
  std::string pristine;
  std::vector<uint32_t> imageStarts;
};

TEST_P(WALEarlierImage, ALostSectorBeforeTheLastImageIsRefused) {
  int trials = 0;
  int refusedBeforeLast = 0;
  for (size_t image = 0; image + 1 < imageStarts.size(); image++) {
    for (uint32_t sector = imageStarts[image]; sector < imageStarts[image + 1]; sector += 512) {
      if (std::all_of(pristine.begin() + sector, pristine.begin() + sector + 512, [](char c) { return c == 0; })) {
        continue;
      }
      SCOPED_TRACE("image " + std::to_string(image) + " sector at " + std::to_string(sector));
      std::string bytes = pristine;
      std::fill_n(bytes.begin() + sector, 512, '\0');
      test::WriteRawFile(dir.File("wal.1"), bytes);
      const bool beforeLast = image + 2 == imageStarts.size();
      for (bool defer : {false, true}) {
        test::WriteRawFile(dir.File("wal.1"), bytes);
        auto c = cfg;
        c.DeferDamageCheck = defer;
        WAL wal(c);
        Status s = wal.Open();
        if (defer && s.IsOK()) s = wal.CheckDamageFrom(WALOffset{1, 0}, WALOffset{1, 0});
        if (beforeLast && s.IsOK()) {
          // Taken for a tear of the last write: cut where the damaged image begins.
          EXPECT_EQ(test::ReadRawFile(dir.File("wal.1")), bytes.substr(0, imageStarts[image]));
          continue;
        }
        refusedBeforeLast += beforeLast && !defer;
        EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
        EXPECT_NE(s.Message().find(dir.File("wal.1")), std::string::npos) << s;
        EXPECT_EQ(test::ReadRawFile(dir.File("wal.1")), bytes) << "a refused open changed the file";
      }
      ++trials;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(trials, 0);
  if (GetParam().images[GetParam().images.size() - 2] == ImageKind::BufferFull) {
    // A sector lost inside a record whose header landed: its image is seen to end.
    EXPECT_GT(refusedBeforeLast, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, WALEarlierImage,
    ::testing::Values(WrittenLog{"SmallThenOne", {ImageKind::Small, ImageKind::Small, ImageKind::Small}},
                      WrittenLog{"SmallThenSeveral",
                                 {ImageKind::Small, ImageKind::Small, ImageKind::Small, ImageKind::Small}},
                      WrittenLog{"FullThenSmall", {ImageKind::Small, ImageKind::BufferFull, ImageKind::Small}},
                      WrittenLog{"FullThenSeveral",
                                 {ImageKind::BufferFull, ImageKind::BufferFull, ImageKind::Small, ImageKind::Small}}),
    [](const auto& info) { return info.param.name; });

// A stretch of whole images read as zeros, in a log written by the real writer with the
// default 2 MiB buffer (512 pages): one-page images, each a synced record, then a final
// image of `finalPages`. One write makes one image of at most one buffer and a power cut
// may lose all of it but its last page, so a stretch that, with the final image after
// it, fits in one buffer reads as the lost start of the final write, and both are cut:
// the bound on the synced log such damage takes. Farther, the final image (or its
// records) lies beyond the reach of a write that began where the stretch does, so the
// stretch held earlier writes: refused, naming the segment and the stretch's start, the
// file unchanged. A stretch that runs to the end of the log is a torn final write
// whatever its length (a record larger than the buffer is written as one image).
struct ZeroedStretch {
  std::string name;
  uint32_t zeroedPages;
  // 0: the stretch runs to the end of the log, no image after it.
  uint32_t finalPages;
  bool refused;
};

void PrintTo(const ZeroedStretch& c, std::ostream* os) { *os << c.name; }

class WALZeroedStretch : public ::testing::TestWithParam<ZeroedStretch> {
 protected:
  static constexpr uint32_t kPage = 4096;
  static constexpr uint32_t kSmallImages = 520;

  // The log's bytes with a final image of `finalPages`, written once per size.
  static const std::string& pristine(uint32_t finalPages) {
    static std::map<uint32_t, std::string> logs;
    if (!logs.contains(finalPages)) {
      TempDir dir;
      WAL wal(Config(dir.Path()));
      EXPECT_TRUE(wal.Open().IsOK());
      WALOffset off;
      for (uint32_t i = 0; i < kSmallImages; i++) {
        EXPECT_TRUE(Append(wal, WAL::Insert, {filledPayload(int(i), 200)}, off).IsOK());
        EXPECT_TRUE(wal.Sync().IsOK());
      }
      // One record that fills the final image but for 100 bytes.
      EXPECT_TRUE(Append(wal, WAL::Insert, {filledPayload(int(kSmallImages), finalPages * kPage - 117)}, off).IsOK());
      EXPECT_TRUE(wal.Sync().IsOK());
      logs[finalPages] = test::ReadRawFile(dir.File("wal.1"));
      EXPECT_EQ(logs[finalPages].size(), uint64_t(kSmallImages + finalPages) * kPage);
    }
    return logs[finalPages];
  }

  TempDir dir;
};

TEST_P(WALZeroedStretch, CutWithinOneWriteRefusedBeyond) {
  const ZeroedStretch& c = GetParam();
  const std::string& log = pristine(std::max(c.finalPages, 1u));
  // With no image after the stretch, the last small image and the final one are zeroed.
  const uint64_t stretchEnd = c.finalPages == 0 ? log.size() : uint64_t(kSmallImages) * kPage;
  const uint64_t stretchStart = c.finalPages == 0 ? log.size() - uint64_t(c.zeroedPages) * kPage
                                                  : stretchEnd - uint64_t(c.zeroedPages) * kPage;
  std::string bytes = log;
  std::fill(bytes.begin() + int64_t(stretchStart), bytes.begin() + int64_t(stretchEnd), '\0');
  const std::string path = dir.File("wal.1");
  const WALOffset start{1, uint32_t(stretchStart)};
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "verdict deferred" : "verdict at open");
    test::WriteRawFile(path, bytes);
    auto cfg = Config(dir.Path());
    cfg.DeferDamageCheck = defer;
    WAL wal(cfg);
    Status s = wal.Open();
    if (defer && s.IsOK()) s = wal.CheckDamageFrom(WALOffset{1, 0}, WALOffset{1, 0});
    if (c.refused) {
      EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
      EXPECT_NE(s.Message().find("Damaged log record at " + start.String() + " is followed by a valid record at"),
                std::string::npos)
          << s;
      EXPECT_NE(s.Message().find(path), std::string::npos) << s;
      EXPECT_TRUE(test::ReadRawFile(path) == bytes) << "a refused open changed the file";
      continue;
    }
    ASSERT_TRUE(s.IsOK()) << s;
    EXPECT_TRUE(test::ReadRawFile(path) == log.substr(0, stretchStart)) << "not cut where the stretch begins";
    const ReadResult read = ReadLog(wal);
    EXPECT_TRUE(read.status.IsOK()) << read.status;
    EXPECT_EQ(read.records.size(), stretchStart / kPage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, WALZeroedStretch,
    ::testing::Values(ZeroedStretch{"OneImageBeforeFinalPage", 1, 1, false},
                      ZeroedStretch{"SeveralImagesBeforeFinalPage", 8, 1, false},
                      ZeroedStretch{"FillingTheBufferWithFinalPage", 511, 1, false},
                      ZeroedStretch{"BufferBeforeFinalPage", 512, 1, true},
                      ZeroedStretch{"OneImageBeforeTwoPageFinal", 1, 2, false},
                      ZeroedStretch{"FillingTheBufferWithTwoPageFinal", 510, 2, false},
                      ZeroedStretch{"PastTheBufferWithTwoPageFinal", 511, 2, true},
                      ZeroedStretch{"OneImageBeforeFullBufferFinal", 1, 512, true},
                      ZeroedStretch{"OneImageAtTheEnd", 1, 0, false},
                      ZeroedStretch{"SeveralImagesAtTheEnd", 8, 0, false},
                      ZeroedStretch{"BufferLessAPageAtTheEnd", 511, 0, false},
                      ZeroedStretch{"BufferAtTheEnd", 512, 0, false},
                      ZeroedStretch{"PastTheBufferAtTheEnd", 520, 0, false}),
    [](const auto& info) { return info.param.name; });

// A log of several segments written by the real writer (one buffer, or a flusher thread
// with queued buffers): every segment but the last ends at or past the limit, so one
// emptied, cut at an image boundary or removed afterwards is refused wherever it lies
// before the last, every file as it was; the last may end at any image.
class WALSegments : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    cfg = Config(dir.Path(), GetParam());
    cfg.BufferSize = 4096;
    cfg.SegmentSize = 16384;
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    for (int i = 0; i < 30; i++) {
      WALOffset off;
      ASSERT_TRUE(Append(wal, WAL::Insert, {filledPayload(i, size_t(300 + i * 71 % 2000))}, off).IsOK());
      if (i % 3 == 2) {
        ASSERT_TRUE(wal.Sync().IsOK());
      }
    }
    ASSERT_TRUE(wal.Sync().IsOK());
  }

  std::map<std::string, std::string> files() const { return test::DirectoryImage(dir.Path()); }
  std::string path(uint32_t id) const { return dir.File("wal." + std::to_string(id)); }

  TempDir dir;
  WAL::WALConfig cfg;
};

TEST_P(WALSegments, AHoleBeforeTheLastSegmentIsRefused) {
  const auto pristine = files();
  // The last segment holding log; an empty one begun after it may follow.
  uint32_t last = 0;
  while (pristine.contains("wal." + std::to_string(last + 1)) &&
         !pristine.at("wal." + std::to_string(last + 1)).empty()) {
    ++last;
  }
  ASSERT_GE(last, 4u);
  for (uint32_t id = 1; id < last; id++) {
    EXPECT_GE(pristine.at("wal." + std::to_string(id)).size(), cfg.SegmentSize) << id;
  }
  auto expectRefused = [&](const std::string& what) {
    SCOPED_TRACE(what);
    const auto before = files();
    WAL wal(cfg);
    Status s = wal.Open();
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
    EXPECT_EQ(test::ImageDifference(before, files()), "") << "a refused open changed the files";
    test::PutDirectoryImage(dir.Path(), pristine);
  };
  for (uint32_t id = 2; id < last; id++) {
    const std::string bytes = pristine.at("wal." + std::to_string(id));
    test::WriteRawFile(path(id), "");
    expectRefused("segment " + std::to_string(id) + " emptied");
    for (uint32_t cut = 4096; cut < bytes.size(); cut += 4096) {
      test::WriteRawFile(path(id), bytes.substr(0, cut));
      expectRefused("segment " + std::to_string(id) + " cut at " + std::to_string(cut));
    }
    std::filesystem::remove(path(id));
    expectRefused("segment " + std::to_string(id) + " removed");
  }
  // The last segment holding log ends where its last image ends, whatever that is,
  // unless the writer had begun the (empty) segment after it: then it had reached its
  // limit, and one cut short of that or emptied is refused too.
  const std::string lastBytes = pristine.at("wal." + std::to_string(last));
  const bool emptyAfter = pristine.contains("wal." + std::to_string(last + 1));
  for (uint32_t cut = 0; cut <= lastBytes.size(); cut += 4096) {
    test::PutDirectoryImage(dir.Path(), pristine);
    test::WriteRawFile(path(last), lastBytes.substr(0, cut));
    if (emptyAfter && cut < cfg.SegmentSize) {
      expectRefused("last segment cut at " + std::to_string(cut) + " before an empty one");
      continue;
    }
    SCOPED_TRACE("last segment cut at " + std::to_string(cut));
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    EXPECT_TRUE(ReadLog(wal).status.IsOK());
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, WALSegments, ::testing::Values(1, 3));

}  // namespace
}  // namespace krill::test
