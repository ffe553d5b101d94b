#pragma once
// The offline hits journal: in background mode every change of the operation queue (a hit added,
// a hit ended or cancelled) is made durable by appending one small record beside the offline hits
// file, instead of writing every waiting record again.
//
// Files, beside "offlineHits" in the private storage directory:
//   .offlineHits.journal-0 ... -7   segments: a header, then framed records
// A segment starts from a base: the list of hits waiting when it was begun, which a fold writes
// as the offline hits file. Its records, in order:
//   added        the keyed archive of the hit's record (a one-element list under "offlineHits");
//                the n-th of a segment is named "added n"
//   ended        "base p" or "added n" of the same segment
//   base         the CRC32C and size of the offline hits file written from the segment's base
// Framing (everything little-endian): u32 CRC32C of type and payload, u32 payload length, u8 type,
// payload. The header is 8 bytes of magic, a u64 sequence number and the CRC32C of those 16.
//
// Writing: one mutex guards the mirror of the queue (the journalled hits, by operation). A change
// of the queue's count diffs the queue against the mirror and appends what changed; the poster
// then either leads the next write + fdatasync or waits on a condition variable while another
// poster's sync runs, and its own change is durable when it returns (group commit).
//
// Folding: when a segment holds more changes than twice the queue limit (at least 2,000 each),
// the writer switches to a new segment whose base is the mirror at that moment, and a private
// serial queue writes that base as the offline hits file, appends its "base" record to the new
// segment first, and removes the older segments after the file's rename. No post waits for it.
// The same fold runs synchronously where the file must be written now (saveAllHits).
//
// Reading (applyJournal): the file's records are the base of the segment whose "base" record
// names the file (CRC32C and size); that segment and the following ones (consecutive sequence
// numbers) are applied in order. A segment whose tail is torn or damaged keeps everything before
// the damage, with one level-3 line; a journal that follows no file present is left out, with one
// level-3 line, and the file is restored as it is.
#include <qvcore/core/QVOperationQueue.h>
#include <qvcore/core/QVValue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {

std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0);

inline constexpr int kJournalSlots = 8;
// The path of segment slot `slot` beside the offline hits file at `offlinePath`.
std::string journalSlotPath(const std::string& offlinePath, int slot);

// A segment as read back from disk.
struct JournalSegmentBytes {
  std::string path;
  std::string bytes;
};

// The segments found beside the offline hits file, read up to their first damage (one level-3
// line for each damaged one). `log(text, level)` writes the lines.
struct ParsedJournal;
std::shared_ptr<ParsedJournal> parseJournal(const std::vector<JournalSegmentBytes>& segments,
                                            const std::function<void(const std::string&, std::int32_t)>& log);
bool journalIsEmpty(const ParsedJournal& journal);
// The highest sequence number of the segments read (0 when none).
std::uint64_t journalLastSequence(const ParsedJournal& journal);
// True once applyJournal found a file that the journal follows.
bool journalWasUsed(const ParsedJournal& journal);
// The hits of a file (its bytes and its decoded records) with the journal that follows it
// applied; absent when no segment follows this file.
std::optional<std::vector<QVValue>> applyJournal(ParsedJournal& journal, const std::string& fileBytes,
                                                 const std::vector<QVValue>& fileRecords,
                                                 const std::function<void(const std::string&, std::int32_t)>& log);

// Encoding, for the writer and for tests that write journals by hand.
std::string encodeJournalHeader(std::uint64_t sequence);
enum class JournalRecordType : std::uint8_t { added = 1, endedBase = 2, endedAdded = 3, base = 4 };
std::string encodeJournalRecord(JournalRecordType type, std::string_view payload);
std::string encodeJournalIndex(std::uint64_t index);
std::string encodeJournalBase(std::uint32_t fileCrc, std::uint64_t fileSize, std::uint64_t records);

// The bound on the changes a segment collects before a fold: twice the queue limit counted from
// 2,000 up to 16,384.
std::uint64_t journalChangesBound(std::uint32_t queueLimit);
// The size bound of a segment read back: the changes bound at 64 KiB each.
std::uint64_t journalBytesBound(std::uint32_t queueLimit);

class OfflineHitsJournal {
 public:
  // `offlinePath`: the offline hits file; `log(text, level)` for the journal's own lines.
  OfflineHitsJournal(std::string offlinePath, std::function<void(const std::string&, std::int32_t)> log);
  ~OfflineHitsJournal();
  OfflineHitsJournal(const OfflineHitsJournal&) = delete;
  OfflineHitsJournal& operator=(const OfflineHitsJournal&) = delete;

  const std::string& offlinePath() const;
  // True while the journal mirrors `queue`.
  bool isActiveFor(const QVOperationQueue* queue) const;
  // The slots of the segments in use.
  std::vector<int> slotsInUse() const;

  // Begins journalling `queue`: writes the offline hits file from what it holds followed by
  // `reserved` (records that are not queued yet; the first of them is the one being queued now
  // when `firstIsInFlight`), begins a segment whose base is that list, and removes the segment
  // slots outside `keep`. False when this file system offers no appending or a write failed:
  // nothing is journalled then. The caller serialises start, stop and synchronous folds.
  bool start(const std::shared_ptr<QVOperationQueue>& queue, std::vector<QVValue> reserved, bool firstIsInFlight,
             std::uint32_t queueLimit, const std::vector<int>& keep);
  // True when `bytes` are the file this journal last wrote as a base.
  bool isItsFile(const std::string& bytes) const;
  // The number of hits journalled as waiting.
  std::size_t waiting() const;
  // The next journal's segments are numbered well above `sequence` (the highest one on disk), so
  // that its chain is the newest and never continues an older one.
  void setSequenceFloor(std::uint64_t sequence);
  // The slots a restore is reading: no segment is made there.
  void setHeldSlots(std::vector<int> slots);
  // Ends journalling; with `removeFiles` the segments go too.
  void stop(bool removeFiles);

  enum class Outcome { durable, inactive, failed };
  // Appends the changes of `queue` since the last call and returns once they are durable.
  // `waiting` is set to the number of hits journalled as waiting.
  Outcome recordChanges(const std::shared_ptr<QVOperationQueue>& queue, std::uint32_t queueLimit,
                        std::size_t* waiting = nullptr);
  // Writes the offline hits file from the journalled hits now, and empties the journal. False
  // when a write failed (the journal then goes on as it was). `saved` is set to the number of
  // records written.
  bool foldNow(const std::shared_ptr<QVOperationQueue>& queue, std::uint32_t queueLimit, std::size_t* saved = nullptr);
  // Asks for a fold on the journal's own queue (the records have changed in place).
  void requestFold();

  // A restore's records that are not queued yet: journalled (durable on return) as waiting hits
  // without an operation. False when the append failed.
  bool reserve(const std::vector<QVValue>& records);
  // Around the queueing of the next reserved record: the operation made for it takes its place.
  void beginBinding();
  void endBinding();

  // Removes `paths` on the journal's own queue (removals that need not hold up their caller),
  // then lets go of the held slots.
  void removeLater(std::vector<std::string> paths);
  // Waits until the journal's own queue has nothing left to do (tests and benchmarks).
  void waitForFolds();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qv::detail
