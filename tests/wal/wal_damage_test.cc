// Damaged logs built by hand: what the iterator reads from them (through a read-only
// open, which changes nothing), what a writable open does (cuts a torn tail and
// resumes there, or refuses with Corruption and changes nothing), and what it does when
// the verdict waits for the position from which the log will be read.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"
#include "tests/wal/wal_test_util.h"

namespace krill::test {
namespace {

void sealHeader(std::string& img) { put32(img, 0, crcOf(img, 4, 13)); }

// A 4096-byte image whose first record is damaged in one way. `wholeRecord`: the header
// and length stay plausible and the image is complete, so no torn write can have left
// it: the damage is refused even at the tail.
struct DamageKind {
  std::string name;
  std::function<void(std::string&)> damage;
  bool wholeRecord = false;
};

std::vector<DamageKind> damageKinds() {
  return {
      {"RecSizeBelowHeader", [](std::string& img) { put32(img, 8, 12); sealHeader(img); }},
      {"RecSizePastEnd", [](std::string& img) { put32(img, 8, 1000000); sealHeader(img); }},
      {"BadHeaderChecksum", [](std::string& img) { img[0] ^= 0x40; }},
      {"BadRecordChecksum", [](std::string& img) { img[22] ^= 0x01; }, true},
      {"FlippedLastRecBit", [](std::string& img) { img[12] ^= 0x10; }},
      {"PieceOffsetsBackwards", [](std::string& img) {
         put32(img, 13, 4);
         put32(img, 17, 2);
         HandRecord::Seal(img);
       }, true},
      {"PieceOffsetPastRecSize", [](std::string& img) {
         put32(img, 17, 5000);
         HandRecord::Seal(img);
       }, true},
      {"NoPieces", [](std::string& img) {
         img[12] = char(WAL::Insert | 0x10);
         HandRecord::Seal(img);
       }, true},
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
  // A torn last image of one segment followed only by the empty segment the flusher
  // switched to.
  out.push_back({"TornTailBeforeEmptyNewest", {{1, a + torn.substr(0, 6000)}, {2, ""}}, 2, "", "",
                 {{1, 4096}, {2, 0}}});
  // Several switches while the torn buffer was queued leave several empty segments; the
  // records written after the reopen go to the last one and must be read back.
  out.push_back({"TornTailBeforeTwoEmptySegments", {{1, a + torn.substr(0, 6000)}, {2, ""}, {3, ""}},
                 2, "", "", {{1, 4096}, {2, 0}, {3, 0}}});
  // An empty segment between written ones holds nothing; reading goes on past it.
  out.push_back({"EmptySegmentInTheMiddle", {{1, a}, {2, ""}, {3, c}}, 3, "", "",
                 {{1, 4096}, {2, 0}, {3, 4096}}});

  for (const DamageKind& kind : damageKinds()) {
    const std::string d = damaged(kind);
    const std::string wholeRecordError = "Damaged log record at 1:4096 inside a complete image";
    if (kind.wholeRecord) {
      out.push_back({kind.name + "AtTail", {{1, a + d}}, 2, "1:4096", wholeRecordError, {}});
    } else {
      out.push_back({kind.name + "AtTail", {{1, a + d}}, 2, "", "", {{1, 4096}}});
    }
    out.push_back({kind.name + "FollowedByValidImage", {{1, a + d + c}}, 2, "1:4096",
                   "Damaged log record at 1:4096 is followed by a valid record at 1:8192", {}});
    out.push_back({kind.name + "FollowedBySegment", {{1, a + d}, {2, c}}, 2, "1:4096",
                   kind.wholeRecord ? wholeRecordError : "Damaged log at 1:4096 is followed by segment 2",
                   {}});
  }
  // With larger buffers one write may have made a first page and c together. Lost, that
  // page reads as zeros: a torn tail. Written, with a damaged header, records that
  // check close the image behind it: written whole, refused. A second complete image
  // after it cannot be part of that write.
  const std::string badHeader = damaged({"BadHeaderChecksum", [](std::string& img) { img[0] ^= 0x40; }});
  out.push_back({"LostPageThenImageWithinOneBuffer", {{1, a + std::string(4096, '\0') + c}}, 2, "", "", {{1, 4096}},
                 65536});
  out.push_back({"DamageThenImageWithinOneBuffer", {{1, a + badHeader + c}}, 2, "1:4096",
                 "Damaged log record at 1:4096 inside a complete image", {}, 65536});
  out.push_back({"DamageThenTwoImagesWithinOneBuffer", {{1, a + badHeader + c + c}}, 2, "1:4096",
                 "Damaged log record at 1:4096 is followed by a valid record at 1:12288", {}, 65536});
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
  // A header that reads as zeros was never written: a tear, as is a lost page between a
  // damaged header and the records that check.
  out.push_back({"FirstHeaderOfSeveralZeroed", {{1, a + headZeroed}}, 2, "", "", {{1, 4096}}});
  std::string lostPage = Image({Rec("x1"), Rec(std::string(9000, 'p')), Rec("x3")});
  lostPage[10] ^= 0x20;
  std::fill_n(lostPage.begin() + 4096, 4096, '\0');
  out.push_back({"DamagedHeaderThenLostPage", {{1, a + lostPage}}, 2, "", "", {{1, 4096}}, 16384});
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
  // A refusal's text names the segment file holding the damage: segment 1 in every case.
  std::string inSegment(const std::string& text) { return text + " (" + path(1) + ")"; }
  WAL::WALConfig config() {
    auto cfg = Config(dir.Path());
    cfg.BufferSize = this->GetParam().bufferSize;
    return cfg;
  }

  TempDir dir;
};

class WALDamage : public SegmentFilesTest<Case> {};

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
      EXPECT_EQ(s.Message(), inSegment(c.openError));
      EXPECT_EQ(snapshot(), before) << "a refused open changed the files";
      return;
    }
    ASSERT_TRUE(s.IsOK()) << s;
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
  out.push_back({"Clean", {{1, a + c}}, {1, 0}, "", "", {{1, 8192}}, {1, 8192}, ""});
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
  }
  // A lost page followed by valid log is damage, not a tear, even after tolerated damage.
  out.push_back({"DamageThenZeroPageThenImage", {{1, a + d + std::string(4096, '\0') + c}}, {1, 8192}, "",
                 "Damaged log record at 1:8192 is followed by a valid record at 1:12288", {}, {}, ""});
  // A damaged header reads as a torn final image: cut when it lies at the start or past
  // it, kept when the reader's start lies past it (its write had returned).
  out.push_back({"HeaderDamageAtStart", {{1, a + c + badHeader}}, {1, 8192}, "", "", {{1, 8192}}, {1, 8192}, ""});
  out.push_back({"HeaderDamageBeforeStart", {{1, a + c + badHeader}}, {1, 12288}, "", "", {{1, 12288}}, {1, 12288},
                 "1:8192"});
  out.push_back({"HeaderDamageBeforeLaterImage", {{1, a + badHeader + c}}, {1, 8192}, "", "", {{1, 12288}},
                 {1, 12288}, "1:4096", 65536});
  out.push_back({"HeaderDamageBeforeTornImage", {{1, a + badHeader + c + torn}}, {1, 8192}, "", "", {{1, 12288}},
                 {1, 12288}, "1:4096", 65536});
  // Damage in an older segment, and the last one's torn image is cut.
  out.push_back({"TornSegmentFollowedBySegment", {{1, a + badHeader}, {2, c}}, {2, 0}, "", "",
                 {{1, 8192}, {2, 4096}}, {2, 4096}, "1:4096"});
  out.push_back({"TornSegmentFollowedBySegmentRefused", {{1, a + badHeader}, {2, c}}, {1, 4096}, "",
                 "Damaged log at 1:4096 is followed by segment 2", {}, {}, ""});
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
    if (c.name != "Clean") {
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

// Damage to the final image of a log written by the real writer, with fixed-size records
// so that many of them begin on 4096 boundaries. The first image (3 records) is synced
// and whole; the final image (also synced) is damaged as a power cut or a bad disk would.
struct FinalImageCase {
  std::string name;
  uint32_t recordSize;
  int finalRecords;
  // Damages the file; `start` is the final image's offset, `recs` its records' offsets.
  std::function<void(std::string& file, uint32_t start, const std::vector<uint32_t>& recs)> damage;
  // -1: a torn final image, cut by a writable open. Otherwise the index of the final
  // image's record that the open refuses as damaged, changing nothing.
  int damagedRecord;
};

void PrintTo(const FinalImageCase& c, std::ostream* os) { *os << c.name; }

void zeroPage(std::string& file, uint32_t at) { std::fill_n(file.begin() + at, 4096, '\0'); }

std::vector<FinalImageCase> finalImageCases() {
  return {
      {"LastPageZeroed", 1024, 20, [](std::string& f, uint32_t start, auto&) { zeroPage(f, start + 4 * 4096); }, -1},
      {"EarlierPageLostLaterKept", 1024, 20, [](std::string& f, uint32_t start, auto&) { zeroPage(f, start + 4096); },
       -1},
      {"ImageCutShort", 1024, 20, [](std::string& f, uint32_t start, auto&) { f.resize(start + 2 * 4096 + 100); }, -1},
      {"EarlierPageLostImageCutShort", 1024, 20,
       [](std::string& f, uint32_t start, auto&) {
         zeroPage(f, start + 4096);
         f.resize(start + 3 * 4096);
       },
       -1},
      // The lost page lies wholly inside one record whose header survived; the record
      // after it checks. Only the all-zero page tells this from a flipped bit.
      {"PageInsideARecordLost", 9000, 3, [](std::string& f, uint32_t start, auto&) { zeroPage(f, start + 4096); }, -1},
      {"BitFlipFirstRecord", 1024, 20, [](std::string& f, uint32_t, auto& recs) { f[recs[0] + 500] ^= 0x08; }, 0},
      {"BitFlipMiddleRecord", 1024, 20, [](std::string& f, uint32_t, auto& recs) { f[recs[10] + 500] ^= 0x08; }, 10},
      {"BitFlipLastRecord", 1024, 20, [](std::string& f, uint32_t, auto& recs) { f[recs[19] + 500] ^= 0x08; }, 19},
      {"BitFlipInLongRecord", 9000, 3, [](std::string& f, uint32_t, auto& recs) { f[recs[1] + 5000] ^= 0x01; }, 1},
      // A header damaged before records that close the image: it was written whole.
      {"SizeFlipFirstRecord", 1024, 20, [](std::string& f, uint32_t, auto& recs) { f[recs[0] + 10] ^= 0x20; }, 0},
      {"ChecksumFlipMiddleRecord", 1024, 20, [](std::string& f, uint32_t, auto& recs) { f[recs[10] + 2] ^= 0x01; },
       10},
  };
}

class WALFinalImageDamage : public ::testing::TestWithParam<FinalImageCase> {};

TEST_P(WALFinalImageDamage, OpenCutsOnlyATornImage) {
  const FinalImageCase& c = GetParam();
  TempDir dir;
  auto cfg = Config(dir.Path());
  cfg.BufferSize = 32768;
  const std::string segPath = dir.File("wal.1");
  uint32_t finalStart = 0;
  std::vector<uint32_t> finalRecs;
  {
    WAL wal(cfg);
    ASSERT_TRUE(wal.Open().IsOK());
    auto add = [&](int i) {
      std::string payload = "record " + std::to_string(i) + " ";
      payload.resize(c.recordSize - 17, char('a' + i % 26));
      WALOffset off;
      EXPECT_TRUE(Append(wal, WAL::Insert, {payload}, off).IsOK());
      return off.SegOffset;
    };
    for (int i = 0; i < 3; i++) add(i);
    ASSERT_TRUE(wal.Sync().IsOK());
    WALOffset tail;
    wal.GetTailOffset(tail);
    finalStart = tail.SegOffset;
    for (int i = 0; i < c.finalRecords; i++) finalRecs.push_back(add(3 + i));
    ASSERT_TRUE(wal.Sync().IsOK());
  }
  ASSERT_EQ(finalRecs.front(), finalStart);
  if (4096 % c.recordSize == 0) {
    ASSERT_GT(std::count_if(finalRecs.begin(), finalRecs.end(), [](uint32_t o) { return o % 4096 == 0; }), 1);
  }

  std::string bytes = test::ReadRawFile(segPath);
  c.damage(bytes, finalStart, finalRecs);
  test::WriteRawFile(segPath, bytes);

  const size_t readable = c.damagedRecord < 0 ? 3 : 3 + size_t(c.damagedRecord);
  const std::string damagedAt =
      c.damagedRecord < 0 ? "" : WALOffset{1, finalRecs[size_t(c.damagedRecord)]}.String();
  {
    auto ro = cfg;
    ro.ReadOnly = true;
    WAL wal(ro);
    ASSERT_TRUE(wal.Open().IsOK());
    ReadResult r = ReadLog(wal);
    EXPECT_EQ(r.records.size(), readable);
    if (damagedAt.empty()) {
      EXPECT_TRUE(r.status.IsOK()) << r.status;
    } else {
      EXPECT_EQ(r.status.ErrorCode(), Status::Corruption);
      EXPECT_EQ(r.status.Message(), damagedAt);
    }
  }
  EXPECT_EQ(test::ReadRawFile(segPath), bytes) << "a read-only open changed the file";

  WAL wal(cfg);
  Status s = wal.Open();
  if (!damagedAt.empty()) {
    EXPECT_EQ(s.ErrorCode(), Status::Corruption) << s;
    EXPECT_EQ(s.Message(), "Damaged log record at " + damagedAt + " inside a complete image (" + segPath + ")");
    EXPECT_EQ(test::ReadRawFile(segPath), bytes) << "a refused open changed the file";
    return;
  }
  ASSERT_TRUE(s.IsOK()) << s;
  EXPECT_EQ(test::ReadRawFile(segPath), bytes.substr(0, finalStart));
  ReadResult r = ReadLog(wal);
  EXPECT_TRUE(r.status.IsOK()) << r.status;
  ASSERT_EQ(r.records.size(), readable);
  for (size_t i = 0; i < readable; i++) EXPECT_EQ(r.records[i].pieces[0].rfind("record " + std::to_string(i) + " ", 0), 0u);
  WALOffset tail;
  wal.GetTailOffset(tail);
  EXPECT_EQ(tail, (WALOffset{1, finalStart}));
}

INSTANTIATE_TEST_SUITE_P(Table, WALFinalImageDamage, ::testing::ValuesIn(finalImageCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace krill::test
