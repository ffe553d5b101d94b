#pragma once
// The ordered key/value store of variables. It remembers the order in which keys were first
// added (replacing a value keeps its place; a key removed and added again goes to the end) and
// keeps a second, separate set of JSON entries with an order of its own.
//
// Every operation takes the store's lock for its whole duration, so a store may be used from
// several threads at once. The container accessors hand out copies and replace the containers
// whole: a live container handed out of the lock could not be used safely; a caller that
// replaces containers is responsible for keeping keys and order consistent.
//
// The archive form (encodeWithCoder / initWithCoder) is a keyed archive with exactly the entries
// "dynamicStore" (the variables, an NSMutableDictionary) and "orderedKeys" (their order, an
// NSMutableArray of texts); JSON entries are not archived. A store read back from an archive holds
// no JSON entries and accepts new ones like a fresh store. The store writes the two entries at the
// top of the archive; initWithCoder and initWithData also read a store archived as the archive's
// root object (the entry "root" naming an object that holds the two entries).
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/data/IQVDynamicStore.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QVKeyedArchiver;
class QVKeyedUnarchiver;

class QV_EXPORT QVDynamicStore : public QVObject, public IQVDynamicStore {
 public:
  using Map = std::unordered_map<std::string, QVValue>;
  using Keys = std::vector<std::string>;

  QVDynamicStore();
  QVDynamicStore(const QVDynamicStore& other);
  QVDynamicStore& operator=(const QVDynamicStore& other);
  ~QVDynamicStore() override;

  void addData(const QVDynamicStore* other) override;
  void addData_withValue(std::optional<std::string_view> key, const std::optional<QVValue>& value) override;
  std::optional<QVValue> getData(std::optional<std::string_view> key) const override;
  std::optional<QVValue> removeData(std::optional<std::string_view> key) override;

  // JSON entries. Mind the argument order: value first. An absent value removes the entry but
  // keeps the key in orderedJsonKeys.
  void addJsonData_forKey(const std::optional<QVValue>& value, std::optional<std::string_view> key);
  std::optional<QVValue> getJsonData(std::optional<std::string_view> key) const;
  std::optional<QVValue> removeJsonData(std::optional<std::string_view> key);

  // Empties the variables, the JSON entries and both orders.
  void clearData();
  // "key : value\n" for every variable, in order; the empty text for an empty store.
  std::string debugDescription() const;
  std::string description() const override { return debugDescription(); }

  // Writes the archive form into `coder`, one consistent snapshot of the variables. False when
  // the coder refused an entry (a value nested too deeply); such an archive reads back empty.
  bool encodeWithCoder(QVKeyedArchiver& coder) const;
  // A store made from the archive form; never null. An archive that lacks an entry or holds the
  // wrong types gives an empty store. When the two entries disagree, the store keeps its
  // invariants: listed keys without a value are dropped, a key listed twice keeps its first
  // place, and values that no key lists are appended in key order.
  static std::unique_ptr<QVDynamicStore> initWithCoder(const QVKeyedUnarchiver& coder);

  // The bytes of a keyed archive that holds this store in the archive form at its top, as
  // encodeWithCoder writes it into a fresh archiver; empty when the archiver refused an entry.
  std::string archivedData() const;
  // A store made from the bytes of a keyed archive in either of two forms: the two entries at the
  // top of the archive (what archivedData and encodeWithCoder write), or a store archived as the
  // archive's root object (the entry "root" pointing at an object, usually of class
  // QVDynamicStore, that holds the two entries: the usual form of the platform's archiver).
  // Anything else, bytes that are no keyed archive included, gives an empty store; never null.
  static std::unique_ptr<QVDynamicStore> initWithData(std::string_view data);

  Map dynamicStore() const;
  void setDynamicStore(Map map);
  Map jsonStore() const;
  void setJsonStore(Map map);
  Keys orderedKeys() const;
  void setOrderedKeys(Keys keys);
  Keys orderedJsonKeys() const;
  void setOrderedJsonKeys(Keys keys);

 private:
  // The store held by the two entries at the root of `coder`.
  static std::unique_ptr<QVDynamicStore> initWithEntriesOf(const QVKeyedUnarchiver& coder);

  // Hashes a key given as a view the way Map hashes its keys, so that a read finds a key without
  // building a string of it (keys over 15 bytes would allocate).
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::string, QVValue, KeyHash, std::equal_to<>>;

  mutable std::mutex mutex_;
  Entries dynamicStore_;
  Entries jsonStore_;
  Keys orderedKeys_;
  Keys orderedJsonKeys_;
};
