/*
 * Keeps two sets of entries, the variables and the JSON entries, each as a hash map for lookup
 * beside a vector of keys for order, all four guarded by one mutex. The add and remove methods
 * change a map and its vector under the same lock, so a reader finds the two in step. Archiving
 * writes the variables' map and order as two separate entries, and reading back reconciles them
 * into a new store. The container setters replace one half alone, so a caller that swaps a map
 * sets the matching order too.
 */
#include <qvcore/data/QVDynamicStore.h>

#include <qvcore/archive/QVKeyedArchiver.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVFormat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace {

constexpr std::string_view kArchiveDynamicStore = "dynamicStore";
constexpr std::string_view kArchiveOrderedKeys = "orderedKeys";

// Drops each occurrence, not just the first, because setOrderedKeys and setOrderedJsonKeys accept
// lists with duplicates. The cost grows with the number of keys.
void eraseAll(QVDynamicStore::Keys& keys, std::string_view key) {
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

}  // namespace

QVDynamicStore::QVDynamicStore() = default;

// Only the source is locked: no other thread can know the object under construction yet. The mutex
// itself is not copied; the new store starts with its own.
QVDynamicStore::QVDynamicStore(const QVDynamicStore& other) {
  std::lock_guard lock(other.mutex_);
  dynamicStore_ = other.dynamicStore_;
  jsonStore_ = other.jsonStore_;
  orderedKeys_ = other.orderedKeys_;
  orderedJsonKeys_ = other.orderedJsonKeys_;
}

QVDynamicStore& QVDynamicStore::operator=(const QVDynamicStore& other) {
  if (this == &other) return *this;
  // Copy out of the source first, so that the two locks are never held together: two stores
  // assigned to each other on two threads cannot deadlock.
  QVDynamicStore copy(other);
  std::lock_guard lock(mutex_);
  dynamicStore_ = std::move(copy.dynamicStore_);
  jsonStore_ = std::move(copy.jsonStore_);
  orderedKeys_ = std::move(copy.orderedKeys_);
  orderedJsonKeys_ = std::move(copy.orderedJsonKeys_);
  return *this;
}

QVDynamicStore::~QVDynamicStore() = default;

// Merges the variables only; JSON entries stay behind. Keys new to this store are appended in the
// source's order, known ones keep their place and take the source's value: [a, b] merged with [b,
// c] gives [a, b, c], with b's value from the source.
void QVDynamicStore::addData(const QVDynamicStore* other) {
  if (!other) return;
  // The other store's variables are taken under its lock and applied under ours, one lock at a
  // time: merging a store into itself, or two stores into each other at once, cannot deadlock.
  std::vector<std::pair<std::string, QVValue>> entries;
  {
    std::lock_guard lock(other->mutex_);
    entries.reserve(other->orderedKeys_.size());
    for (const auto& key : other->orderedKeys_) {
      auto it = other->dynamicStore_.find(key);
      if (it != other->dynamicStore_.end()) entries.emplace_back(key, it->second);
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : entries) {
    // try_emplace leaves its argument untouched when the key already exists, so the value can
    // still be moved in the other branch. With plain emplace it might already have been moved
    // from.
    auto [it, inserted] = dynamicStore_.try_emplace(key, std::move(value));
    if (inserted) {
      orderedKeys_.push_back(key);
    } else {
      it->second = std::move(value);
    }
  }
}

void QVDynamicStore::addData_withValue(std::optional<std::string_view> key, const std::optional<QVValue>& value) {
  // An absent value is ignored and leaves a stored one in place, unlike addJsonData_forKey, where
  // it erases the entry.
  if (!key || !value) return;
  std::lock_guard lock(mutex_);
  if (auto it = dynamicStore_.find(*key); it != dynamicStore_.end()) {
    it->second = *value;
    return;
  }
  auto it = dynamicStore_.emplace(std::string(*key), *value).first;
  orderedKeys_.push_back(it->first);
}

std::optional<QVValue> QVDynamicStore::getData(std::optional<std::string_view> key) const {
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = dynamicStore_.find(*key);
  if (it == dynamicStore_.end()) return std::nullopt;
  return it->second;
}

std::optional<QVValue> QVDynamicStore::removeData(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<QVValue> previous;
  if (auto it = dynamicStore_.find(*key); it != dynamicStore_.end()) {
    previous = std::move(it->second);
    dynamicStore_.erase(it);
  }
  // Runs even when the map had no such key, so a key that is listed without a value leaves the
  // order too.
  eraseAll(orderedKeys_, *key);
  return previous;
}

void QVDynamicStore::addJsonData_forKey(const std::optional<QVValue>& value, std::optional<std::string_view> key) {
  if (!key) return;
  std::lock_guard lock(mutex_);
  // The key is listed before the value is looked at, so even an absent value for an unknown key
  // reserves a place. With order [a, b], adding an absent value for a and later a real one keeps
  // [a, b]; going through removeJsonData instead gives [b, a].
  if (std::find(orderedJsonKeys_.begin(), orderedJsonKeys_.end(), *key) == orderedJsonKeys_.end()) {
    orderedJsonKeys_.emplace_back(*key);
  }
  auto it = jsonStore_.find(*key);
  if (!value) {
    if (it != jsonStore_.end()) jsonStore_.erase(it);
  } else if (it != jsonStore_.end()) {
    it->second = *value;
  } else {
    jsonStore_.emplace(std::string(*key), *value);
  }
}

std::optional<QVValue> QVDynamicStore::getJsonData(std::optional<std::string_view> key) const {
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = jsonStore_.find(*key);
  if (it == jsonStore_.end()) return std::nullopt;
  return it->second;
}

std::optional<QVValue> QVDynamicStore::removeJsonData(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<QVValue> previous;
  if (auto it = jsonStore_.find(*key); it != jsonStore_.end()) {
    previous = std::move(it->second);
    jsonStore_.erase(it);
  }
  eraseAll(orderedJsonKeys_, *key);
  return previous;
}

void QVDynamicStore::clearData() {
  std::lock_guard lock(mutex_);
  dynamicStore_.clear();
  jsonStore_.clear();
  orderedKeys_.clear();
  orderedJsonKeys_.clear();
}

std::string QVDynamicStore::debugDescription() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& key : orderedKeys_) {
    auto it = dynamicStore_.find(key);
    // A listed key without a value still gets its line, with a null pointer passed to the
    // formatter.
    const QVValue* value = it == dynamicStore_.end() ? nullptr : &it->second;
    out += qv::format("%@ : %@\n", key, value);
  }
  return out;
}

// Map and order are gathered under one lock, so they describe the same moment; the coder is called
// after unlocking.
bool QVDynamicStore::encodeWithCoder(QVKeyedArchiver& coder) const {
  QVValue map = QVValue::object();
  QVValue keys = QVValue::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : dynamicStore_) map[key] = value;
    for (const auto& key : orderedKeys_) keys.push_back(key);
  }
  bool mapWritten = coder.encodeObject_forKey(map, kArchiveDynamicStore);
  // Attempted even when the map was refused; the result is true only if both entries were written.
  bool keysWritten = coder.encodeObject_forKey(keys, kArchiveOrderedKeys);
  return mapWritten && keysWritten;
}

std::unique_ptr<QVDynamicStore> QVDynamicStore::initWithCoder(const QVKeyedUnarchiver& coder) {
  // The entries at the top win: that is the form this store writes. Without them, a store
  // archived as the archive's root object keeps them in that object (one level, never more: a
  // root object that names itself cannot lead anywhere).
  if (!coder.containsValueForKey(kArchiveDynamicStore) && !coder.containsValueForKey(kArchiveOrderedKeys)) {
    if (std::unique_ptr<QVKeyedUnarchiver> root = coder.unarchiverForObjectForKey("root")) {
      return initWithEntriesOf(*root);
    }
  }
  return initWithEntriesOf(coder);
}

std::unique_ptr<QVDynamicStore> QVDynamicStore::initWithEntriesOf(const QVKeyedUnarchiver& coder) {
  auto store = std::make_unique<QVDynamicStore>();
  std::optional<QVValue> map = coder.decodeObjectForKey(kArchiveDynamicStore);
  std::optional<QVValue> keys = coder.decodeObjectForKey(kArchiveOrderedKeys);
  if (!map || !map->is_object() || !keys || !keys->is_array()) return store;
  // One key that is not text rejects the archive as a whole, which also lets the loop below read
  // each key as a string. An empty list passes, and then the second loop places all values.
  if (!std::all_of(keys->begin(), keys->end(), [](const QVValue& k) { return k.is_string(); })) return store;

  // An archive written elsewhere may let the two entries disagree. Keep the store's invariants:
  // listed keys in their order when they have a value, each once, then the values nobody listed.
  std::set<std::string> placed;
  // With keys [b, a, b, x] and values for a, b and c, this loop places b and a, skips the repeated
  // b and the valueless x, and the next loop appends c: the order becomes [b, a, c].
  for (const auto& k : *keys) {
    const auto& key = k.get_ref<const std::string&>();
    auto it = map->find(key);
    if (it == map->end() || !placed.insert(key).second) continue;
    store->orderedKeys_.push_back(key);
    // Moves out the value but leaves its key in the map, so the next loop meets the key again and
    // relies on `placed` to skip the emptied value.
    store->dynamicStore_.emplace(key, std::move(*it));
  }
  for (auto& [key, value] : map->items()) {
    if (placed.count(key)) continue;
    store->orderedKeys_.push_back(key);
    store->dynamicStore_.emplace(key, std::move(value));
  }
  return store;
}

std::string QVDynamicStore::archivedData() const {
  QVKeyedArchiver coder;
  if (!encodeWithCoder(coder)) return std::string();
  return coder.encodedData();
}

std::unique_ptr<QVDynamicStore> QVDynamicStore::initWithData(std::string_view data) {
  try {
    return initWithCoder(QVKeyedUnarchiver(data));
  } catch (...) {
    // No memory for a copy of the archive: read as unreadable.
    return std::make_unique<QVDynamicStore>();
  }
}

QVDynamicStore::Map QVDynamicStore::dynamicStore() const {
  std::lock_guard lock(mutex_);
  return Map(dynamicStore_.begin(), dynamicStore_.end());
}

void QVDynamicStore::setDynamicStore(Map map) {
  // Map and Entries differ in their hash type, so the elements are moved over one by one, before
  // locking; the lock then covers just a swap. orderedKeys_ is not touched: a key missing from it
  // is found by getData but left out by addData and debugDescription.
  Entries entries(std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
  std::lock_guard lock(mutex_);
  dynamicStore_.swap(entries);  // the old entries go after unlocking
}

QVDynamicStore::Map QVDynamicStore::jsonStore() const {
  std::lock_guard lock(mutex_);
  return Map(jsonStore_.begin(), jsonStore_.end());
}

void QVDynamicStore::setJsonStore(Map map) {
  Entries entries(std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
  std::lock_guard lock(mutex_);
  jsonStore_.swap(entries);
}

QVDynamicStore::Keys QVDynamicStore::orderedKeys() const {
  std::lock_guard lock(mutex_);
  return orderedKeys_;
}

void QVDynamicStore::setOrderedKeys(Keys keys) {
  std::lock_guard lock(mutex_);
  orderedKeys_ = std::move(keys);
}

QVDynamicStore::Keys QVDynamicStore::orderedJsonKeys() const {
  std::lock_guard lock(mutex_);
  return orderedJsonKeys_;
}

void QVDynamicStore::setOrderedJsonKeys(Keys keys) {
  std::lock_guard lock(mutex_);
  orderedJsonKeys_ = std::move(keys);
}
