// The offline hits journal (see the header for the files and their format).
//
// Invariants, under Core::mutex:
// - `entries` in order are the journalled hits: those of the current segment's base (inBase,
//   named by position) first, then those added in it (named by their "added" index); an entry
//   that has ended stays as a tombstone until the next compaction. `byOperation` finds the live
//   entry of an operation; entries hold their operation, so no address is reused while it is
//   journalled.
// - What is appended goes to `pending` first, in order, as chunks per segment; `appended` counts
//   the calls that appended, `durable` the ones whose chunks are written and synced. Only the
//   leader (`syncing`) writes, with the mutex released, and it syncs every segment's chunk before
//   it writes the next segment's, so that a later segment never holds durable changes that an
//   earlier one lacks.
// - A fold's base is fixed at the switch (the mirror at that moment, which is the new segment's
//   base); at most one asynchronous fold is in flight; folds write the file in the order of
//   their segments (foldMutex, lastFold), so an older base never lands after a newer one.
#include <qvcore/delivery/internal/OfflineHitsJournal.h>

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/delivery/internal/HitQueue.h>
#include <qvcore/platform/QVPlatform.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

namespace qv::detail {

// ---- CRC32C (Castagnoli), slicing by eight ----------------------------------------------------

namespace {

struct Crc32cTables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  Crc32cTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Crc32cTables& tables() {
  static const Crc32cTables instance;
  return instance;
}

}  // namespace

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  const auto& t = tables().t;
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  crc = ~crc;
  while (n >= 8) {
    std::uint32_t lo = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                       static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- Encoding ---------------------------------------------------------------------------------

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'O', 'H', 'J', 'R', 'N', '1'};
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kFrameSize = 9;
constexpr std::int32_t kDamageLevel = 3;
constexpr std::string_view kRecordKey = "offlineHits";

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t getU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::string encodeJournalHeader(std::uint64_t sequence) {
  std::string out(kMagic, sizeof kMagic);
  putU64(out, sequence);
  putU32(out, crc32c(out));
  return out;
}

std::string encodeJournalRecord(JournalRecordType type, std::string_view payload) {
  std::string out;
  out.reserve(kFrameSize + payload.size());
  const char typeByte = static_cast<char>(type);
  putU32(out, crc32c(payload, crc32c(std::string_view(&typeByte, 1))));
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(typeByte);
  out.append(payload);
  return out;
}

std::string encodeJournalIndex(std::uint64_t index) {
  std::string out;
  putU64(out, index);
  return out;
}

std::string encodeJournalBase(std::uint32_t fileCrc, std::uint64_t fileSize, std::uint64_t records) {
  std::string out;
  putU32(out, fileCrc);
  putU64(out, fileSize);
  putU64(out, records);
  return out;
}

std::uint64_t journalChangesBound(std::uint32_t queueLimit) {
  return 2 * std::clamp<std::uint64_t>(queueLimit, 2000, 16384);
}

std::uint64_t journalBytesBound(std::uint32_t queueLimit) { return journalChangesBound(queueLimit) * 64 * 1024; }

std::string journalSlotPath(const std::string& offlinePath, int slot) {
  return offlinePath.substr(0, offlinePath.find_last_of('/') + 1) + ".offlineHits.journal-" + std::to_string(slot);
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

struct ParsedRecord {
  JournalRecordType type;
  std::uint64_t index = 0;
  std::optional<QVValue> record;  // added
  std::uint32_t fileCrc = 0;      // base
  std::uint64_t fileSize = 0;
  std::uint64_t baseRecords = 0;
};

struct ParsedSegment {
  std::string path;
  std::uint64_t sequence = 0;
  std::vector<ParsedRecord> records;
};

// The records of a segment up to the first damage; absent when its header is not one.
std::optional<ParsedSegment> parseSegment(const JournalSegmentBytes& segment,
                                          const std::function<void(const std::string&, std::int32_t)>& log) {
  const std::string& bytes = segment.bytes;
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      getU32(bytes.data() + 16) != crc32c(std::string_view(bytes.data(), 16))) {
    log(qv::format("Offline hits journal %@ left out: it is not a journal", segment.path), kDamageLevel);
    return std::nullopt;
  }
  ParsedSegment parsed;
  parsed.path = segment.path;
  parsed.sequence = getU64(bytes.data() + 8);
  std::size_t at = kHeaderSize;
  std::string damage;
  while (at < bytes.size()) {
    if (bytes.size() - at < kFrameSize) {
      damage = "a record cut short";
      break;
    }
    const std::uint32_t crc = getU32(bytes.data() + at);
    const std::uint32_t length = getU32(bytes.data() + at + 4);
    if (length > bytes.size() - at - kFrameSize) {
      damage = "a record cut short";
      break;
    }
    const std::string_view body(bytes.data() + at + 8, 1 + static_cast<std::size_t>(length));
    if (crc32c(body) != crc) {
      damage = "a record whose checksum does not match";
      break;
    }
    ParsedRecord record;
    record.type = static_cast<JournalRecordType>(static_cast<unsigned char>(body[0]));
    const std::string_view payload = body.substr(1);
    bool ok = true;
    switch (record.type) {
      case JournalRecordType::added: {
        auto restored = QVKeyedUnarchiver::unarchivedArrayFromData_forKey(payload, kRecordKey);
        ok = restored.isArchive && restored.array && restored.array->size() == 1 && restored.dropped == 0 &&
             (*restored.array)[0].is_object();
        if (ok) record.record = std::move((*restored.array)[0]);
        break;
      }
      case JournalRecordType::endedBase:
      case JournalRecordType::endedAdded:
        ok = payload.size() == 8;
        if (ok) record.index = getU64(payload.data());
        break;
      case JournalRecordType::base:
        ok = payload.size() == 20;
        if (ok) {
          record.fileCrc = getU32(payload.data());
          record.fileSize = getU64(payload.data() + 4);
          record.baseRecords = getU64(payload.data() + 12);
        }
        break;
      default:
        ok = false;
    }
    if (!ok) {
      damage = "a record that cannot be read";
      break;
    }
    parsed.records.push_back(std::move(record));
    at += kFrameSize + length;
  }
  if (!damage.empty())
    log(qv::format("Offline hits journal %@ damaged at byte %llu (%@): the changes before it are restored",
                   segment.path, static_cast<unsigned long long>(at), damage),
        kDamageLevel);
  return parsed;
}

}  // namespace

struct ParsedJournal {
  std::vector<ParsedSegment> segments;
  bool used = false;
};

std::shared_ptr<ParsedJournal> parseJournal(const std::vector<JournalSegmentBytes>& segments,
                                            const std::function<void(const std::string&, std::int32_t)>& log) {
  auto journal = std::make_shared<ParsedJournal>();
  for (const auto& segment : segments)
    if (auto p = parseSegment(segment, log)) journal->segments.push_back(std::move(*p));
  return journal;
}

bool journalIsEmpty(const ParsedJournal& journal) { return journal.segments.empty(); }
bool journalWasUsed(const ParsedJournal& journal) { return journal.used; }
std::uint64_t journalLastSequence(const ParsedJournal& journal) {
  std::uint64_t last = 0;
  for (const auto& s : journal.segments) last = std::max(last, s.sequence);
  return last;
}

std::optional<std::vector<QVValue>> applyJournal(ParsedJournal& journal, const std::string& fileBytes,
                                                 const std::vector<QVValue>& fileRecords,
                                                 const std::function<void(const std::string&, std::int32_t)>& log) {
  auto& parsed = journal.segments;
  // The segment whose base is this file: the newest one whose "base" record names it.
  std::optional<std::size_t> start;
  const std::uint32_t crc = parsed.empty() ? 0 : crc32c(fileBytes);
  for (std::size_t i = 0; i < parsed.size(); ++i)
    for (const auto& r : parsed[i].records)
      if (r.type == JournalRecordType::base && r.fileCrc == crc && r.fileSize == fileBytes.size() &&
          r.baseRecords == fileRecords.size() && (!start || parsed[*start].sequence < parsed[i].sequence))
        start = i;
  if (!start) return std::nullopt;
  journal.used = true;

  struct Live {
    const QVValue* record;
    bool alive = true;
  };
  std::vector<Live> base;
  base.reserve(fileRecords.size());
  for (const auto& r : fileRecords) base.push_back({&r, true});
  std::uint64_t sequence = parsed[*start].sequence;
  for (;;) {
    auto it = std::find_if(parsed.begin(), parsed.end(), [&](const ParsedSegment& s) { return s.sequence == sequence; });
    if (it == parsed.end()) break;
    std::vector<Live> added;
    std::size_t unknown = 0;
    for (const auto& r : it->records) {
      switch (r.type) {
        case JournalRecordType::added:
          added.push_back({&*r.record, true});
          break;
        case JournalRecordType::endedBase:
          if (r.index < base.size() && base[r.index].alive)
            base[r.index].alive = false;
          else
            ++unknown;
          break;
        case JournalRecordType::endedAdded:
          if (r.index < added.size() && added[r.index].alive)
            added[r.index].alive = false;
          else
            ++unknown;
          break;
        case JournalRecordType::base:
          break;
      }
    }
    if (unknown > 0)
      log(qv::format("Offline hits journal %@: %i ends of hits it does not hold left out", it->path,
                     static_cast<std::int32_t>(unknown)),
          kDamageLevel);
    std::vector<Live> next;
    next.reserve(base.size() + added.size());
    for (const auto& l : base)
      if (l.alive) next.push_back(l);
    for (const auto& l : added)
      if (l.alive) next.push_back(l);
    base = std::move(next);
    ++sequence;
  }
  std::vector<QVValue> out;
  out.reserve(base.size());
  for (const auto& l : base) out.push_back(*l.record);
  return out;
}

// ---- Writing ----------------------------------------------------------------------------------

namespace {

struct Segment {
  int slot = 0;
  std::uint64_t sequence = 0;
  std::string path;
  std::unique_ptr<QVAppendFile> file;
  std::uint64_t added = 0;    // "added" records so far
  std::uint64_t changes = 0;  // "added" and "ended" records so far
};

struct Entry {
  std::shared_ptr<QVOperation> operation;  // none: a restore's record not queued yet
  std::shared_ptr<const QVValue> record;
  bool inBase = false;
  std::uint64_t index = 0;
  bool ended = false;
  bool unsaved = false;  // its record cannot be archived: neither journalled nor in the file
  std::uint64_t seen = 0;
};

struct Chunk {
  std::shared_ptr<Segment> segment;
  std::string bytes;
};

struct FoldBase {
  std::uint64_t sequence = 0;  // of the segment whose base this is
  std::uint64_t generation = 0;
  std::shared_ptr<Segment> segment;
  std::vector<std::shared_ptr<const QVValue>> records;
  std::vector<std::shared_ptr<QVOperation>> operations;
};

// Chains of segments are numbered this far apart: more than one process ever folds.
constexpr std::uint64_t kChainGap = std::uint64_t{1} << 32;

}  // namespace

struct OfflineHitsJournal::Core {
  std::string path;
  std::function<void(const std::string&, std::int32_t)> log;

  mutable std::mutex mutex;
  std::condition_variable synced;
  const QVOperationQueue* queue = nullptr;  // the queue mirrored; none: inactive
  std::vector<Entry> entries;
  std::size_t tombstones = 0;
  std::unordered_map<const QVOperation*, std::size_t> byOperation;
  std::deque<std::size_t> reservedOrder;  // reserved entries not bound yet, in order
  std::optional<std::size_t> binding;     // the reserved entry the next new operation takes
  std::uint64_t epoch = 0;
  std::shared_ptr<Segment> current;
  std::vector<std::shared_ptr<Segment>> older;  // segments still needed until a fold lands
  std::vector<Chunk> pending;
  std::uint64_t appended = 0, durable = 0;
  bool syncing = false;
  bool failed = false;
  bool foldInFlight = false;

  std::mutex foldMutex;  // one file write at a time, in the order of the segments
  std::uint64_t lastFold = 0;
  bool haveLastFold = false;
  std::uint32_t lastFileCrc = 0;
  std::uint64_t lastFileSize = UINT64_MAX;

  std::shared_ptr<QVOperationQueue> worker;
  std::vector<int> held;        // slots a restore is reading
  std::uint64_t generation = 0;  // changes at every start and stop
  std::uint64_t appends = 0;     // records appended, for diff()
  std::uint64_t floor = 0;       // the highest sequence number known on disk
  std::uint64_t lastSequence = 0;  // the highest this journal made

  // ---- under mutex ----

  void append(const std::shared_ptr<Segment>& segment, JournalRecordType type, std::string_view payload) {
    ++appends;
    std::string bytes = encodeJournalRecord(type, payload);
    if (!pending.empty() && pending.back().segment == segment)
      pending.back().bytes += bytes;
    else
      pending.push_back({segment, std::move(bytes)});
  }

  void end(Entry& e) {
    if (e.ended) return;
    e.ended = true;
    ++tombstones;
    if (e.operation) byOperation.erase(e.operation.get());
    e.operation.reset();
    if (e.unsaved) return;
    append(current, e.inBase ? JournalRecordType::endedBase : JournalRecordType::endedAdded, encodeJournalIndex(e.index));
    ++current->changes;
  }

  // Adds an entry for `record`, journalled unless it cannot be archived.
  std::size_t add(std::shared_ptr<QVOperation> operation, QVValue record) {
    Entry e;
    e.operation = std::move(operation);
    auto archived = QVKeyedArchiver::archivedDataWithArray_forKey(std::vector<QVValue>{record}, kRecordKey);
    if (!archived.data || archived.skipped > 0) {
      e.unsaved = true;
      log("Dropping 1 offline Hits that could not be saved", kDamageLevel);
    } else {
      e.index = current->added++;
      ++current->changes;
      append(current, JournalRecordType::added, *archived.data);
    }
    e.record = std::make_shared<const QVValue>(std::move(record));
    e.seen = epoch;
    entries.push_back(std::move(e));
    if (entries.back().operation) byOperation[entries.back().operation.get()] = entries.size() - 1;
    return entries.size() - 1;
  }

  void compact() {
    if (tombstones < 64 || tombstones < entries.size() / 2) return;
    std::vector<Entry> kept;
    kept.reserve(entries.size() - tombstones);
    std::vector<std::size_t> moved(entries.size(), SIZE_MAX);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].ended) {
        moved[i] = kept.size();
        kept.push_back(std::move(entries[i]));
      }
    entries = std::move(kept);
    tombstones = 0;
    byOperation.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].operation) byOperation[entries[i].operation.get()] = i;
    std::deque<std::size_t> order;
    for (std::size_t i : reservedOrder)
      if (moved[i] != SIZE_MAX) order.push_back(moved[i]);
    reservedOrder = std::move(order);
    if (binding) binding = moved[*binding] == SIZE_MAX ? std::nullopt : std::optional<std::size_t>(moved[*binding]);
  }

  // Brings the mirror up to date with `q`; true when anything was appended.
  bool diff(const QVOperationQueue& q) {
    const std::uint64_t before = appends;
    ++epoch;
    std::vector<std::pair<std::shared_ptr<QVOperation>, QVValue>> fresh;
    std::size_t cursor = 0;
    q.visitOperations([&](const std::shared_ptr<QVOperation>& operation, std::size_t) {
      while (cursor < entries.size() && (entries[cursor].ended || !entries[cursor].operation)) ++cursor;
      Entry* e = nullptr;
      if (cursor < entries.size() && entries[cursor].operation == operation) {
        e = &entries[cursor++];
      } else if (auto found = byOperation.find(operation.get()); found != byOperation.end()) {
        e = &entries[found->second];
      }
      if (e) {
        if (operation->isCancelled())
          end(*e);
        else
          e->seen = epoch;
        return true;
      }
      if (operation->isCancelled()) return true;
      const QVHTTPOperation* http = qv::detail::HitQueue::hitOf(*operation);
      if (!http) return true;
      // A record travelling in an event has been sent: nothing to keep.
      std::optional<QVValue> record = http->userInfo();
      if (record) fresh.emplace_back(operation, std::move(*record));
      return true;
    });
    for (auto& e : entries)
      if (!e.ended && e.operation && e.seen != epoch) end(e);
    for (auto& [operation, record] : fresh) {
      if (binding && !entries[*binding].ended && !entries[*binding].operation && *entries[*binding].record == record) {
        Entry& e = entries[*binding];
        e.operation = operation;
        e.seen = epoch;
        byOperation[operation.get()] = *binding;
        binding.reset();
        continue;
      }
      add(operation, std::move(record));
    }
    compact();
    return appends != before;
  }

  std::size_t waitingCount() const { return entries.size() - tombstones; }

  // Waits, leading a sync when none runs, until everything appended before now is durable.
  bool waitDurable(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t target = appended;
    // A leader whose own change is durable leads one more round when others appended meanwhile:
    // they would otherwise wait for a wake-up before the disk is busy again.
    bool extraRound = false;
    while ((durable < target || (extraRound && !pending.empty() && !syncing)) && !failed) {
      if (syncing) {
        synced.wait(lock);
        continue;
      }
      extraRound = durable < target;
      syncing = true;
      std::vector<Chunk> chunks = std::move(pending);
      pending.clear();
      const std::uint64_t covers = appended;
      lock.unlock();
      bool ok = true;
      for (std::size_t i = 0; i < chunks.size() && ok; ++i) {
        ok = chunks[i].segment->file && chunks[i].segment->file->append(chunks[i].bytes);
        if (ok && (i + 1 == chunks.size() || chunks[i + 1].segment != chunks[i].segment))
          ok = chunks[i].segment->file->sync();
      }
      lock.lock();
      syncing = false;
      if (ok)
        durable = std::max(durable, covers);
      else
        failed = true;
      synced.notify_all();
    }
    return !failed;
  }

  // A free slot, outside `current`, `older` and `keep`.
  std::optional<int> freeSlot(const std::vector<int>& keep) const {
    for (int slot = 0; slot < kJournalSlots; ++slot) {
      bool used = std::find(keep.begin(), keep.end(), slot) != keep.end() ||
                  std::find(held.begin(), held.end(), slot) != held.end() || (current && current->slot == slot);
      for (const auto& s : older) used = used || s->slot == slot;
      if (!used) return slot;
    }
    return std::nullopt;
  }

  std::shared_ptr<Segment> makeSegment(int slot, std::uint64_t sequence) {
    auto files = QVPlatform::fileSystem();
    auto segment = std::make_shared<Segment>();
    segment->slot = slot;
    segment->sequence = sequence;
    segment->path = journalSlotPath(path, slot);
    files->removeFile(segment->path);  // a leftover no restore holds
    segment->file = files->createAppendFile(segment->path, encodeJournalHeader(sequence), 0600);
    if (!segment->file) return nullptr;
    return segment;
  }

  // Begins a new segment whose base is the mirror now; the base to write as the file.
  std::optional<FoldBase> switchSegment(const std::vector<int>& keep) {
    std::optional<int> slot = freeSlot(keep);
    if (!slot) return std::nullopt;
    auto segment = makeSegment(*slot, current ? current->sequence + 1 : std::max(floor, lastSequence) + kChainGap);
    if (!segment) return std::nullopt;
    if (current) older.push_back(current);
    current = segment;
    lastSequence = std::max(lastSequence, segment->sequence);
    return baseOf(segment);
  }

  // The mirror now, renamed as the base of `segment`.
  FoldBase baseOf(const std::shared_ptr<Segment>& segment) {
    FoldBase base;
    base.sequence = segment->sequence;
    base.generation = generation;
    base.segment = segment;
    std::uint64_t position = 0;
    for (auto& e : entries) {
      if (e.ended || e.unsaved) continue;
      e.inBase = true;
      e.index = position++;
      base.records.push_back(e.record);
      base.operations.push_back(e.operation);
    }
    return base;
  }

  // Writes `base` as the file (unless a newer base was written already), then drops the
  // segments before it. False when it could not.
  bool writeBase(FoldBase& base, std::size_t* saved) {
    std::lock_guard fold(foldMutex);
    {
      std::lock_guard lock(mutex);
      if (generation != base.generation) return false;
    }
    if (haveLastFold && lastFold >= base.sequence) return true;
    std::vector<QVValue> records;
    records.reserve(base.records.size());
    for (std::size_t i = 0; i < base.records.size(); ++i) {
      std::optional<QVValue> now;
      if (base.operations[i])
        if (const QVHTTPOperation* http = qv::detail::HitQueue::hitOf(*base.operations[i])) now = http->userInfo();
      records.push_back(now ? std::move(*now) : *base.records[i]);
    }
    auto archived = QVKeyedArchiver::archivedDataWithArray_forKey(records, kRecordKey);
    // A record that can be journalled can be archived; one that changed since so that it cannot
    // any more would shift every position after it.
    if (!archived.data || archived.skipped > 0) {
      log("Offline hits file not written from the journal: a record can no longer be archived", kDamageLevel);
      return false;
    }
    {
      std::unique_lock lock(mutex);
      if (!queue || generation != base.generation) return false;
      append(base.segment, JournalRecordType::base,
             encodeJournalBase(crc32c(*archived.data), archived.data->size(), records.size()));
      ++appended;
      if (!waitDurable(lock)) return false;
    }
    auto files = QVPlatform::fileSystem();
    if (!files->writeFileAtomically(path, *archived.data, 0600)) return false;
    lastFold = base.sequence;
    haveLastFold = true;
    lastFileCrc = crc32c(*archived.data);
    lastFileSize = archived.data->size();
    if (saved) *saved = records.size();
    std::vector<std::shared_ptr<Segment>> gone;
    {
      std::lock_guard lock(mutex);
      for (auto it = older.begin(); it != older.end();) {
        if ((*it)->sequence < base.sequence) {
          gone.push_back(*it);
          it = older.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& s : gone) files->removeFile(s->path);
    return true;
  }

  void scheduleFold(FoldBase base, const std::shared_ptr<Core>& self) {
    foldInFlight = true;
    class FoldOperation : public QVOperation {
     public:
      explicit FoldOperation(std::function<void()> body) : body_(std::move(body)) {}
      void main() override { body_(); }

     private:
      std::function<void()> body_;
    };
    auto shared = std::make_shared<FoldBase>(std::move(base));
    std::weak_ptr<Core> weak = self;
    worker->addOperation(std::make_shared<FoldOperation>([weak, shared] {
      auto core = weak.lock();
      if (!core) return;
      if (!core->writeBase(*shared, nullptr))
        core->log("Offline hits journal not folded: the offline hits file could not be written", kDamageLevel);
      std::lock_guard lock(core->mutex);
      core->foldInFlight = false;
    }));
  }
};

OfflineHitsJournal::OfflineHitsJournal(std::string offlinePath, std::function<void(const std::string&, std::int32_t)> log)
    : core_(std::make_shared<Core>()) {
  core_->path = std::move(offlinePath);
  core_->log = std::move(log);
  core_->worker = std::make_shared<QVOperationQueue>();
  core_->worker->setMaxConcurrentOperationCount(1);
}

OfflineHitsJournal::~OfflineHitsJournal() = default;

const std::string& OfflineHitsJournal::offlinePath() const { return core_->path; }

bool OfflineHitsJournal::isActiveFor(const QVOperationQueue* queue) const {
  std::lock_guard lock(core_->mutex);
  return core_->queue && core_->queue == queue;
}

std::vector<int> OfflineHitsJournal::slotsInUse() const {
  std::lock_guard lock(core_->mutex);
  std::vector<int> slots;
  if (core_->current) slots.push_back(core_->current->slot);
  for (const auto& s : core_->older) slots.push_back(s->slot);
  return slots;
}

bool OfflineHitsJournal::start(const std::shared_ptr<QVOperationQueue>& queue, std::vector<QVValue> reserved,
                               bool firstIsInFlight, std::uint32_t, const std::vector<int>& keep) {
  stop(false);
  Core& c = *core_;
  FoldBase base;
  {
    std::unique_lock lock(c.mutex);
    for (int slot : keep)
      if (std::find(c.held.begin(), c.held.end(), slot) == c.held.end()) c.held.push_back(slot);
    std::optional<int> slot = c.freeSlot(keep);
    if (!slot) return false;
    c.floor = std::max(c.floor, c.lastSequence);
    c.current = c.makeSegment(*slot, c.floor + kChainGap);
    if (!c.current) return false;
    c.lastSequence = c.current->sequence;
    c.queue = queue.get();
    ++c.generation;
    // The mirror takes the queue and the reserved records; nothing of it is appended, since all
    // of it is the base that the file is about to hold.
    c.diff(*queue);
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      const std::size_t at = c.add(nullptr, std::move(reserved[i]));
      if (i == 0 && firstIsInFlight)
        c.binding = at;
      else
        c.reservedOrder.push_back(at);
    }
    c.pending.clear();
    c.current->added = 0;
    c.current->changes = 0;
    base = c.baseOf(c.current);
  }
  if (!c.writeBase(base, nullptr)) {
    stop(true);
    return false;
  }
  // Leftovers of an earlier life that no restore holds.
  auto files = QVPlatform::fileSystem();
  std::lock_guard lock(c.mutex);
  for (int slot = 0; slot < kJournalSlots; ++slot) {
    bool used = std::find(c.held.begin(), c.held.end(), slot) != c.held.end() || (c.current && c.current->slot == slot);
    for (const auto& s : c.older) used = used || s->slot == slot;
    if (!used && files->exists(journalSlotPath(c.path, slot))) files->removeFile(journalSlotPath(c.path, slot));
  }
  return true;
}

bool OfflineHitsJournal::isItsFile(const std::string& bytes) const {
  std::lock_guard fold(core_->foldMutex);
  return core_->haveLastFold && bytes.size() == core_->lastFileSize && crc32c(bytes) == core_->lastFileCrc;
}

std::size_t OfflineHitsJournal::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue ? core_->waitingCount() : 0;
}

void OfflineHitsJournal::setSequenceFloor(std::uint64_t sequence) {
  std::lock_guard lock(core_->mutex);
  core_->floor = std::max(core_->floor, sequence);
}

void OfflineHitsJournal::setHeldSlots(std::vector<int> slots) {
  std::lock_guard lock(core_->mutex);
  core_->held = std::move(slots);
}

void OfflineHitsJournal::stop(bool removeFiles) {
  Core& c = *core_;
  std::vector<std::string> paths;
  {
    std::unique_lock lock(c.mutex);
    // A sync under way finishes first: its chunks name these segments.
    c.synced.wait(lock, [&] { return !c.syncing; });
    c.queue = nullptr;
    ++c.generation;
    c.entries.clear();
    c.tombstones = 0;
    c.byOperation.clear();
    c.reservedOrder.clear();
    c.binding.reset();
    c.pending.clear();
    if (c.current) paths.push_back(c.current->path);
    for (const auto& s : c.older) paths.push_back(s->path);
    c.current.reset();
    c.older.clear();
    c.failed = false;
    c.foldInFlight = false;
  }
  {
    // A fold under way ends before the files go (the generation keeps any later one out).
    std::lock_guard fold(c.foldMutex);
    c.haveLastFold = false;
  }
  if (removeFiles)
    for (const auto& p : paths) QVPlatform::fileSystem()->removeFile(p);
}

OfflineHitsJournal::Outcome OfflineHitsJournal::recordChanges(const std::shared_ptr<QVOperationQueue>& queue,
                                                              std::uint32_t queueLimit, std::size_t* waiting) {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  if (!c.queue || c.queue != queue.get()) return Outcome::inactive;
  if (c.failed) return Outcome::failed;
  if (c.diff(*queue)) ++c.appended;
  if (waiting) *waiting = c.waitingCount();
  if (!c.foldInFlight && c.current->changes >= journalChangesBound(queueLimit)) {
    if (auto base = c.switchSegment({})) c.scheduleFold(std::move(*base), core_);
  }
  return c.waitDurable(lock) ? Outcome::durable : Outcome::failed;
}

bool OfflineHitsJournal::foldNow(const std::shared_ptr<QVOperationQueue>& queue, std::uint32_t, std::size_t* saved) {
  Core& c = *core_;
  std::optional<FoldBase> base;
  {
    std::unique_lock lock(c.mutex);
    if (!c.queue || c.queue != queue.get() || c.failed) return false;
    if (c.diff(*queue)) ++c.appended;
    base = c.switchSegment({});
    if (!base) return false;
  }
  return c.writeBase(*base, saved);
}

void OfflineHitsJournal::requestFold() {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  if (!c.queue || c.foldInFlight || c.failed) return;
  if (auto base = c.switchSegment({})) c.scheduleFold(std::move(*base), core_);
}

bool OfflineHitsJournal::reserve(const std::vector<QVValue>& records) {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  if (!c.queue || c.failed) return false;
  for (const auto& record : records) c.reservedOrder.push_back(c.add(nullptr, record));
  ++c.appended;
  return c.waitDurable(lock);
}

void OfflineHitsJournal::beginBinding() {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  if (!c.queue || c.reservedOrder.empty()) return;
  c.binding = c.reservedOrder.front();
  c.reservedOrder.pop_front();
}

void OfflineHitsJournal::endBinding() {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  if (!c.queue || !c.binding) return;
  Entry& e = c.entries[*c.binding];
  c.binding.reset();
  if (e.operation || e.ended) return;
  // Not queued (refused, or cancelled before the mirror saw it).
  c.end(e);
  ++c.appended;
  c.waitDurable(lock);
}

void OfflineHitsJournal::removeLater(std::vector<std::string> paths) {
  class Work : public QVOperation {
   public:
    explicit Work(std::function<void()> body) : body_(std::move(body)) {}
    void main() override { body_(); }

   private:
    std::function<void()> body_;
  };
  std::weak_ptr<Core> weak = core_;
  core_->worker->addOperation(std::make_shared<Work>([weak, paths = std::move(paths)] {
    auto files = QVPlatform::fileSystem();
    auto core = weak.lock();
    if (!core) return;
    // Under the lock, so that no segment is made in a slot while it is being emptied, and a
    // slot a journal has taken meanwhile keeps its segment.
    std::lock_guard lock(core->mutex);
    for (const std::string& p : paths) {
      bool inUse = core->current && core->current->path == p;
      for (const auto& s : core->older) inUse = inUse || s->path == p;
      if (!inUse) files->removeFile(p);
    }
    core->held.clear();
  }));
}

void OfflineHitsJournal::waitForFolds() { core_->worker->waitUntilAllOperationsAreFinished(); }

}  // namespace qv::detail
