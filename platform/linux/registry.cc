/*
 * Emulates a registry on Linux by keeping each hive as a JSON file that holds a tree of named keys
 * with typed values: a string, a 32-bit number or a string list. Every read loads and parses the
 * whole hive and walks it with backslash-separated paths compared without ASCII case; a missing or
 * unparsable file reads as empty. Every write is one read-modify-write cycle: create the root
 * directory, take an exclusive flock on a sibling lock file, load the hive, move a damaged one
 * aside, apply the change and replace the file atomically.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>

namespace platform {
namespace {

constexpr const char* kDefaultRoot = "/etc/veloxa/registry";

enum class ValueType { kString, kDword, kMultiString };

// One named value. Only the field that matches `type` carries data; the other two stay at their
// defaults.
struct Value {
  std::string name;
  ValueType type = ValueType::kString;
  std::string text;
  std::uint32_t dword = 0;
  std::vector<std::string> multi;
};

// Sub-keys are held by value, so a pointer into `keys` becomes invalid once a sibling is appended
// to the same vector.
struct Key {
  std::string name;
  std::vector<Value> values;
  std::vector<Key> keys;
};

// Windows compares key and value names without case; ASCII folding covers
// every name the product writes.
bool sameName(const std::string& a, const std::string& b) { return base::equalsIgnoreAsciiCase(a, b); }

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

const char* hiveFileName(Hive hive) {
  // Every hive other than the local machine maps to the current-user file.
  return hive == Hive::kLocalMachine ? "local_machine.json" : "current_user.json";
}

const char* typeName(ValueType type) {
  switch (type) {
    case ValueType::kString: return "REG_SZ";
    case ValueType::kDword: return "REG_DWORD";
    case ValueType::kMultiString: return "REG_MULTI_SZ";
  }
  // This line is reached only for a value outside the enumerators; it falls back to the string
  // type name.
  return "REG_SZ";
}

// ---- JSON <-> tree. Order matters (sub-keys are listed as written), so keys
// and values are JSON arrays, not objects (jsoncpp sorts object members).

bool parseKey(const Json::Value& json, Key& key) {
  // Any shape error anywhere in the subtree fails the whole parse, and `key` may then hold partial
  // content; loadHive clears it in that case.
  if (!json.isObject()) return false;
  const Json::Value& name = json["name"];
  const Json::Value& values = json["values"];
  const Json::Value& keys = json["keys"];
  if (!name.isString()) return false;
  // An absent member reads as null, and iterating a null Json::Value visits nothing, so a missing
  // array counts as empty.
  if (!values.isNull() && !values.isArray()) return false;
  if (!keys.isNull() && !keys.isArray()) return false;
  key.name = name.asString();
  for (const Json::Value& v : values) {
    if (!v.isObject() || !v["name"].isString() || !v["type"].isString()) return false;
    Value value;
    value.name = v["name"].asString();
    const std::string type = v["type"].asString();
    const Json::Value& data = v["data"];
    if (type == "REG_SZ") {
      if (!data.isString()) return false;
      value.type = ValueType::kString;
      value.text = data.asString();
    } else if (type == "REG_DWORD") {
      // Only non-negative integers that fit in 32 bits pass. 4294967295 is accepted, while -1 and
      // 1.5 are rejected.
      if (!data.isIntegral() || !data.isUInt()) return false;
      value.type = ValueType::kDword;
      value.dword = data.asUInt();
    } else if (type == "REG_MULTI_SZ") {
      if (!data.isArray()) return false;
      value.type = ValueType::kMultiString;
      for (const Json::Value& s : data) {
        if (!s.isString()) return false;
        value.multi.push_back(s.asString());
      }
    } else {
      return false;
    }
    key.values.push_back(std::move(value));
  }
  for (const Json::Value& k : keys) {
    Key sub;
    if (!parseKey(k, sub)) return false;
    key.keys.push_back(std::move(sub));
  }
  return true;
}

// All three members are always written, including empty arrays, so the output parses back through
// parseKey unchanged.
Json::Value toJson(const Key& key) {
  Json::Value json(Json::objectValue);
  json["name"] = key.name;
  Json::Value values(Json::arrayValue);
  for (const Value& v : key.values) {
    Json::Value item(Json::objectValue);
    item["name"] = v.name;
    item["type"] = typeName(v.type);
    switch (v.type) {
      case ValueType::kString: item["data"] = v.text; break;
      case ValueType::kDword: item["data"] = Json::UInt(v.dword); break;
      case ValueType::kMultiString: {
        Json::Value list(Json::arrayValue);
        for (const std::string& s : v.multi) list.append(s);
        item["data"] = std::move(list);
        break;
      }
    }
    values.append(std::move(item));
  }
  json["values"] = std::move(values);
  Json::Value keys(Json::arrayValue);
  for (const Key& k : key.keys) keys.append(toJson(k));
  json["keys"] = std::move(keys);
  return json;
}

enum class LoadResult { kOk, kMissing, kDamaged, kIoError };

LoadResult loadHive(const std::string& path, Key& root) {
  root = Key{};
  // errno is cleared first, so an ENOENT seen afterwards can only come from this read. That is
  // what marks the hive as missing rather than unreadable.
  errno = 0;
  std::optional<std::string> read = base::readFile(path);
  if (!read) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kIoError;
  const std::string& text = *read;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the document and duplicate member names count as damage instead of being silently
  // accepted.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value json;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors)) return LoadResult::kDamaged;
  if (!parseKey(json, root)) {
    root = Key{};
    return LoadResult::kDamaged;
  }
  return LoadResult::kOk;
}

// The first match wins. createKey never adds a second name that differs only in case, but a
// hand-edited file may hold one.
Key* findChild(Key& key, const std::string& name) {
  for (Key& k : key.keys)
    if (sameName(k.name, name)) return &k;
  return nullptr;
}

Key* findKey(Key& root, const std::vector<std::string>& path) {
  Key* key = &root;
  for (const std::string& part : path) {
    key = findChild(*key, part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

Key& createKey(Key& root, const std::vector<std::string>& path) {
  Key* key = &root;
  for (const std::string& part : path) {
    Key* child = findChild(*key, part);
    if (child == nullptr) {
      // The new key keeps the caller's spelling, and later lookups in any case find it.
      key->keys.push_back(Key{part, {}, {}});
      child = &key->keys.back();
    }
    key = child;
  }
  return *key;
}

Value* findValue(Key& key, const std::string& name) {
  for (Value& v : key.values)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

bool makeDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so "/a/b" creates "/a" and then "/a/b". In the
    // last round pos is npos and substr takes the whole path.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // The final check is needed because mkdir also returns EEXIST when a plain file occupies a
  // component.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool storeHive(const std::string& path, const Key& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return base::writeFileAtomic(path, Json::writeString(builder, toJson(root)) + "\n", 0644);
}

std::string damagedName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path + ".damaged-" + stamp;
  std::string candidate = base;
  // Two damaged copies within one second must not overwrite each other.
  for (int i = 1; ::access(candidate.c_str(), F_OK) == 0 && i < 1000; ++i) candidate = base + "-" + std::to_string(i);
  return candidate;
}

// Holds the hive's lock file under flock(LOCK_EX) for one write.
class HiveLock {
 public:
  // Opens the lock file, creating it if needed, and blocks until the exclusive lock is granted,
  // retrying when a signal interrupts the wait. Any other failure leaves held() false.
  explicit HiveLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Read-modify-write of one hive under its lock. `change` returns false when
// it made no change (nothing is written then) and the operation fails.
bool modifyHive(const std::string& rootDir, Hive hive, const std::function<bool(Key&)>& change) {
  if (!makeDirectories(rootDir)) {
    std::fprintf(stderr, "registry: cannot create %s: %s\n", rootDir.c_str(), std::strerror(errno));
    return false;
  }
  const std::string path = rootDir + "/" + hiveFileName(hive);
  // Every writer in any process serialises on this lock, so the load below sees the last completed
  // store. Readers take no lock.
  HiveLock lock(path + ".lock");
  if (!lock.held()) return false;
  Key root;
  // A missing hive starts from the empty root that loadHive left, so the first write creates the
  // file.
  switch (loadHive(path, root)) {
    case LoadResult::kOk:
    case LoadResult::kMissing:
      break;
    case LoadResult::kIoError:
      return false;  // never replace a store we could not read
    // The damaged file is renamed rather than overwritten, so its contents survive. Root is
    // already empty from loadHive, so the change applies to a fresh tree.
    case LoadResult::kDamaged: {
      const std::string aside = damagedName(path);
      if (::rename(path.c_str(), aside.c_str()) != 0) {
        std::fprintf(stderr, "registry: store %s is damaged and cannot be moved aside: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
      }
      std::fprintf(stderr, "registry: store %s was damaged; kept it as %s and started an empty store\n",
                   path.c_str(), aside.c_str());
      break;
    }
  }
  // A false result skips the write and leaves the store file as it is.
  if (!change(root)) return false;
  return storeHive(path, root);
}

std::string rootFromEnvironment() {
  const char* env = std::getenv("VELOXA_REGISTRY_ROOT");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultRoot);
}

std::string trimTrailingSlashes(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Loads the hive for a read; a missing or damaged store reads as empty.
Key readHive(const std::string& rootDir, Hive hive) {
  Key root;
  // The load result is ignored: every failure leaves root empty, so lookups simply find nothing.
  loadHive(rootDir + "/" + hiveFileName(hive), root);
  return root;
}

template <typename T>
std::optional<T> getValue(const std::string& rootDir, Hive hive, const std::string& key, const std::string& name,
                          ValueType type, T Value::*field) {
  Key root = readHive(rootDir, hive);
  Key* k = findKey(root, splitPath(key));
  if (k == nullptr) return std::nullopt;
  Value* v = findValue(*k, name);
  if (v == nullptr || v->type != type) return std::nullopt;
  return (*v).*field;
}

bool setValue(const std::string& rootDir, Hive hive, const std::string& key, Value value) {
  return modifyHive(rootDir, hive, [&](Key& root) {
    // Missing intermediate keys are created, so setting a value under A\B creates both A and B.
    Key& k = createKey(root, splitPath(key));
    // Names match without case, so setting "Path" where "PATH" exists replaces that value.
    if (Value* existing = findValue(k, value.name)) {
      value.name = existing->name;  // keep the spelling first written
      *existing = std::move(value);
    } else {
      k.values.push_back(std::move(value));
    }
    return true;
  });
}

}  // namespace

// The root comes from an environment variable when it is set and non-empty, otherwise from the
// fixed default.
Registry::Registry() : root_(trimTrailingSlashes(rootFromEnvironment())) {}

Registry::Registry(std::string root) : root_(trimTrailingSlashes(std::move(root))) {}

std::optional<std::string> Registry::getString(Hive hive, const std::string& key, const std::string& name) const {
  return getValue(root_, hive, key, name, ValueType::kString, &Value::text);
}

std::optional<std::uint32_t> Registry::getDword(Hive hive, const std::string& key, const std::string& name) const {
  return getValue(root_, hive, key, name, ValueType::kDword, &Value::dword);
}

std::optional<std::vector<std::string>> Registry::getMultiString(Hive hive, const std::string& key,
                                                                 const std::string& name) const {
  return getValue(root_, hive, key, name, ValueType::kMultiString, &Value::multi);
}

bool Registry::setString(Hive hive, const std::string& key, const std::string& name, const std::string& value) {
  Value v;
  v.name = name;
  v.type = ValueType::kString;
  v.text = value;
  return setValue(root_, hive, key, std::move(v));
}

bool Registry::setDword(Hive hive, const std::string& key, const std::string& name, std::uint32_t value) {
  Value v;
  v.name = name;
  v.type = ValueType::kDword;
  v.dword = value;
  return setValue(root_, hive, key, std::move(v));
}

bool Registry::setMultiString(Hive hive, const std::string& key, const std::string& name,
                              const std::vector<std::string>& value) {
  Value v;
  v.name = name;
  v.type = ValueType::kMultiString;
  v.multi = value;
  return setValue(root_, hive, key, std::move(v));
}

bool Registry::deleteValue(Hive hive, const std::string& key, const std::string& name) {
  // Look first so that deleting something absent neither takes the lock
  // nor rewrites (or moves aside) the store.
  {
    Key root = readHive(root_, hive);
    Key* k = findKey(root, splitPath(key));
    if (k == nullptr || findValue(*k, name) == nullptr) return false;
  }
  return modifyHive(root_, hive, [&](Key& root) {
    Key* k = findKey(root, splitPath(key));
    // The check made before locking may be stale by now, so the search is repeated under the lock.
    // It returns false if another writer has already removed the value.
    if (k == nullptr) return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (sameName(it->name, name)) {
        k->values.erase(it);
        return true;
      }
    }
    return false;
  });
}

bool Registry::deleteKey(Hive hive, const std::string& key) {
  const std::vector<std::string> path = splitPath(key);
  if (path.empty()) return false;  // the hive itself cannot be deleted
  // This is the same unlocked pre-check as in deleteValue. The lambda searches again under the
  // lock.
  if (!keyExists(hive, key)) return false;
  return modifyHive(root_, hive, [&](Key& root) {
    // Example: A\B\C gives the parent path {A, B} and removes child C together with its whole
    // subtree.
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    Key* parent = findKey(root, parentPath);
    if (parent == nullptr) return false;
    for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it) {
      if (sameName(it->name, path.back())) {
        parent->keys.erase(it);
        return true;
      }
    }
    return false;
  });
}

bool Registry::keyExists(Hive hive, const std::string& key) const {
  Key root = readHive(root_, hive);
  return findKey(root, splitPath(key)) != nullptr;
}

// Names come back in stored order, which is creation order for keys added through this class.
std::vector<std::string> Registry::subKeys(Hive hive, const std::string& key) const {
  Key root = readHive(root_, hive);
  std::vector<std::string> names;
  if (Key* k = findKey(root, splitPath(key))) {
    for (const Key& sub : k->keys) names.push_back(sub.name);
  }
  return names;
}

std::vector<std::string> Registry::valueNames(Hive hive, const std::string& key) const {
  Key root = readHive(root_, hive);
  std::vector<std::string> names;
  if (Key* k = findKey(root, splitPath(key))) {
    for (const Value& v : k->values) names.push_back(v.name);
  }
  return names;
}

}  // namespace platform
