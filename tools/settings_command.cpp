// qvcore settings list|get|set|delete: the persistent settings of an app's Library directory,
// read and changed through the library's own settings store, so that the program sees exactly
// what the core and the sibling modules see.
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "stderr_system_log.h"

namespace qvtool {
namespace {

// Lists, reads, stores and deletes the settings of one Library directory. runSettings picks a spec
// and a function, runSubcommand parses the words and opens a Settings object, and the function
// does its work on that object and returns the exit status. Opening has to come first, because it
// points the process-wide QVPlatform at the directory from which store() gets its store. The list
// of keys comes from a direct SQLite query, whereas values and changes go through the store.
const OptionSpec kLibraryOption{"--library", "DIR", "the app's Library directory (required)"};

// Used for the help and the usage errors of the bare command; each subcommand parses its words
// with its own spec.
CommandSpec settingsSpec() {
  CommandSpec spec;
  spec.name = "settings";
  spec.usage = "settings COMMAND --library DIR [ARGS...]";
  spec.description =
      "Reads and changes the persistent settings of an app's Library directory (the keys the core\n"
      "and the sibling modules keep, such as \"#QV_SDK_ID#\" or \"configuration_\" + name), through\n"
      "the library's own settings store: DIR/Preferences/QVUserDefaults.sqlite. Safe while the app\n"
      "runs: the store is shared between processes.";
  spec.subcommands = {{"list", "every key with its type and value"},
                      {"get KEY", "the value stored under KEY"},
                      {"set KEY VALUE", "stores VALUE under KEY (as text, or as JSON with --json)"},
                      {"delete KEY", "removes KEY"}};
  spec.epilogue = "Run 'qvcore settings COMMAND --help' for a command's options.";
  spec.maxPositionals = 0;
  return spec;
}

CommandSpec listSpec() {
  CommandSpec spec;
  spec.name = "settings list";
  spec.usage = "settings list --library DIR [--json]";
  spec.description =
      "Lists every key of the settings with its type and value, in key order. Values are shown as\n"
      "the store gives them: a text as it is (control characters escaped), anything else as JSON;\n"
      "long values are cut (see 'qvcore settings get' for the whole value).";
  spec.options = {kLibraryOption, {"--json", "", "print one JSON object of every key and its whole value"}};
  return spec;
}

CommandSpec getSpec() {
  CommandSpec spec;
  spec.name = "settings get";
  spec.usage = "settings get KEY --library DIR [--json]";
  spec.description =
      "Prints the value stored under KEY: a text as it is, any other value as JSON. Exits with 1\n"
      "when nothing is stored under KEY.";
  spec.arguments = {{"KEY", "the key, byte for byte"}};
  spec.options = {kLibraryOption, {"--json", "", "print the value as JSON (a text in quotes)"}};
  spec.minPositionals = spec.maxPositionals = 1;
  return spec;
}

CommandSpec setSpec() {
  CommandSpec spec;
  spec.name = "settings set";
  spec.usage = "settings set KEY VALUE --library DIR [--json]";
  spec.description =
      "Stores VALUE under KEY, replacing what was there. VALUE is stored as a text, byte for byte,\n"
      "unless --json says it is JSON (a number, a boolean, a dictionary, ...). The change is on\n"
      "permanent storage when the command returns; creates the settings file when it is missing.";
  spec.arguments = {{"KEY", "the key, byte for byte"}, {"VALUE", "the value"}};
  spec.options = {kLibraryOption, {"--json", "", "VALUE is JSON text; store the value it describes"}};
  spec.minPositionals = spec.maxPositionals = 2;
  return spec;
}

CommandSpec deleteSpec() {
  CommandSpec spec;
  spec.name = "settings delete";
  spec.usage = "settings delete KEY --library DIR";
  spec.description = "Removes KEY from the settings. Exits with 1 when nothing is stored under KEY.";
  spec.arguments = {{"KEY", "the key, byte for byte"}};
  spec.options = {kLibraryOption};
  spec.minPositionals = spec.maxPositionals = 1;
  return spec;
}

// The three number kinds share one name, so 1, -1 and 1.5 all read "number" in the table.
std::string typeName(const QVValue& value) {
  switch (value.type()) {
    case QVValue::value_t::string:
      return "text";
    case QVValue::value_t::boolean:
      return "boolean";
    case QVValue::value_t::number_integer:
    case QVValue::value_t::number_unsigned:
    case QVValue::value_t::number_float:
      return "number";
    case QVValue::value_t::object:
      return "dictionary";
    case QVValue::value_t::array:
      return "array";
    case QVValue::value_t::binary:
      return "data";
    case QVValue::value_t::null:
      return "null";
    default:
      return "other";
  }
}

// Writes by length, not up to a terminator, so a text with a zero byte in it is printed whole.
void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// The settings of one Library directory, opened for one command.
class Settings {
 public:
  // Checks the directory and the settings file; on a problem prints it and sets the exit code.
  bool open(const CommandSpec& spec, const ParsedArgs& args) {
    auto library = args.value("--library");
    if (!library || library->empty()) {
      exitCode_ = usageError(spec, "missing --library DIR");
      return false;
    }
    std::error_code error;
    // The error code overloads report a path problem through `error`, so it ends in the message
    // below instead of an exception.
    std::filesystem::path path = std::filesystem::absolute(*library, error);
    if (error || !std::filesystem::is_directory(path, error)) {
      // The store would create a missing directory; a typo should not leave one behind.
      exitCode_ = failure(spec, "no such directory: " + printable(*library));
      return false;
    }
    // Normalizing "/a/b/../c/" gives "/a/c/", and the loop below trims that to "/a/c". Its size
    // check keeps the root directory "/" from becoming empty.
    library_ = path.lexically_normal().string();
    while (library_.size() > 1 && library_.back() == '/') library_.pop_back();
    databasePath_ = QVSQLiteSettingsStore::pathInLibrary(library_);
    // Both calls change state of the whole process. They come before the first use of store(), and
    // after the directory check, so a mistyped path never reaches the platform.
    QVPlatform::setSystemLog(std::make_shared<StderrSystemLog>("qvcore " + spec.name + ": "));
    QVPlatform::setLibraryDirectory(library_);
    // A missing file is no failure: the keys stay empty, `list` has nothing to show and `set` can
    // still create the file. The existence test must come first, as readKeys cannot open a file
    // that is not there.
    if (exists() && !readKeys(spec)) return false;
    return true;
  }

  // Looks at the disk on each call and keeps no answer. Any failure of stat counts as a missing
  // file.
  bool exists() const {
    struct stat info {};
    return ::stat(databasePath_.c_str(), &info) == 0;
  }
  const std::vector<std::string>& keys() const { return keys_; }
  int exitCode() const { return exitCode_; }
  // Call it only after open() has succeeded, since open() sets the directory the platform uses.
  std::shared_ptr<QVSettingsStore> store() { return QVPlatform::settings(); }
  const std::string& databasePath() const { return databasePath_; }

 private:
  // Reads the keys straight from the file (the store has no listing of its own), and with that
  // checks that the file is a settings database before the store sees it: the store moves a
  // damaged file aside and starts afresh, which an inspecting command must not cause.
  bool readKeys(const CommandSpec& spec) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file gives an error, so this check cannot leave a new,
    // empty database behind.
    int rc = sqlite3_open_v2(databasePath_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string problem;
    if (rc == SQLITE_OK) {
      // Lets SQLite wait up to 5 seconds for a lock held by another process before it gives up
      // with a busy error.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      rc = sqlite3_prepare_v2(db, "SELECT key FROM settings ORDER BY key", -1, &statement, nullptr);
      if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
          // SQLite owns these bytes only until the next step, so they are copied at once. Taking
          // them with their length keeps zero bytes inside a key; the pointer is null for an empty
          // blob, hence the test below.
          const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, 0));
          const int size = sqlite3_column_bytes(statement, 0);
          keys_.emplace_back(text == nullptr ? "" : std::string(text, static_cast<std::size_t>(size)));
        }
        // SQLITE_DONE is the normal end of the rows. Folding it into SQLITE_OK leaves one success
        // value to test, while an error in the middle of the rows keeps its own code.
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
      } else if (std::string(sqlite3_errmsg(db)).rfind("no such table", 0) == 0) {
        rc = SQLITE_OK;  // a database the store has not written to yet: no settings
      }
      // The text belongs to the connection and may change with later calls, so it is copied before
      // the statement and the connection are released.
      if (rc != SQLITE_OK) problem = sqlite3_errmsg(db);
      // The statement is still null when preparing failed, and finalizing null does nothing.
      sqlite3_finalize(statement);
    } else {
      // SQLite normally returns a handle even when opening fails, and that handle has the more
      // exact message. It is null only when no memory could be had for it.
      problem = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
    // Reached on both paths, because a handle from a failed open must be closed too.
    sqlite3_close(db);
    if (rc == SQLITE_OK) return true;
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
      exitCode_ = failure(spec, printable(databasePath_) + " is not a settings database (" + problem +
                                    "); left as it is (the core moves such a file aside when it next opens it)");
    } else {
      exitCode_ = failure(spec, "cannot read " + printable(databasePath_) + ": " + problem);
    }
    return false;
  }

  std::string library_;
  std::string databasePath_;
  // A snapshot taken by open(); other processes may add or remove keys afterwards.
  std::vector<std::string> keys_;
  // Has a meaning for the caller only after open() returned false.
  int exitCode_ = kExitSuccess;
};

// One subcommand, run once its arguments are parsed and the settings are open.
using Subcommand = int (*)(const CommandSpec& spec, const ParsedArgs& args, Settings& settings);

// Help is answered before the settings are opened, so `--help` works without --library and touches
// no directory. When open() fails it has already printed the problem, so only its exit code is
// passed on.
int runSubcommand(const CommandSpec& spec, const std::vector<std::string>& words, Subcommand subcommand) {
  auto parsed = parseArgs(spec, words);
  if (!parsed) return kExitUsage;
  if (parsed->help) return printHelp(spec);
  Settings settings;
  if (!settings.open(spec, *parsed)) return settings.exitCode();
  return subcommand(spec, *parsed, settings);
}

int list(const CommandSpec&, const ParsedArgs& args, Settings& settings) {
  QVValue all = QVValue::object();
  std::vector<std::array<std::string, 3>> rows;
  for (const std::string& key : settings.keys()) {
    // Each value is a separate lookup, so the listing is not one consistent snapshot if another
    // process writes meanwhile. With no settings file there are no keys, and the store is not
    // asked at all.
    std::optional<QVValue> value = settings.store()->value(key);
    if (!value) continue;  // removed by another process since the keys were read
    if (args.flag("--json")) {
      all[key] = *value;
    } else {
      rows.push_back({printableCut(key, 60), typeName(*value),
                      printableCut(value->is_string() ? value->get<std::string>() : dumpJson(*value), 100)});
    }
  }
  // With --json an object is printed even when there are no keys, so a reader of the output always
  // gets valid JSON; the table prints nothing in that case.
  if (args.flag("--json")) {
    printLine(dumpJson(all, 2));
    return kExitSuccess;
  }
  if (rows.empty()) return kExitSuccess;
  // Start values are the lengths of the headings "KEY" and "TYPE", so short entries do not make a
  // column narrower than its title.
  std::size_t keyWidth = 3, typeWidth = 4;
  for (const auto& row : rows) {
    keyWidth = std::max(keyWidth, row[0].size());
    typeWidth = std::max(typeWidth, row[1].size());
  }
  auto pad = [](const std::string& text, std::size_t width) {
    // The comparison keeps the unsigned subtraction from wrapping when the text is wider than the
    // column. With width 5, "a" gets 4 spaces.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
  };
  printLine(pad("KEY", keyWidth) + "  " + pad("TYPE", typeWidth) + "  VALUE");
  for (const auto& row : rows) printLine(pad(row[0], keyWidth) + "  " + pad(row[1], typeWidth) + "  " + row[2]);
  return kExitSuccess;
}

int get(const CommandSpec& spec, const ParsedArgs& args, Settings& settings) {
  const std::string& key = args.positionals[0];
  std::optional<QVValue> value;
  // With no settings file the answer is "no value" without asking the store.
  if (settings.exists()) value = settings.store()->value(key);
  if (!value) return failure(spec, "no value under '" + printable(key) + "'");
  if (args.flag("--json") || !value->is_string()) {
    // Dictionaries and arrays are indented by 2, single values stay on one line. A stored text 5
    // prints as "5" with quotes under --json and as bare 5 without it, where it looks the same as
    // the number 5.
    printLine(dumpJson(*value, value->is_structured() ? 2 : -1));
  } else {
    printLine(value->get<std::string>());
  }
  return kExitSuccess;
}

int set(const CommandSpec& spec, const ParsedArgs& args, Settings& settings) {
  // Starts out as a text, so VALUE 5 is stored as the string "5"; only --json turns it into the
  // number 5.
  QVValue value = args.positionals[1];
  if (args.flag("--json")) {
    // The last argument turns exceptions off: malformed input gives a discarded value, which the
    // next line reports before anything is stored.
    value = QVValue::parse(args.positionals[1], nullptr, false);
    if (value.is_discarded()) return usageError(spec, "VALUE is not JSON text (leave out --json to store a text)");
  }
  // Unlike `get` and `delete`, this does not ask whether the file exists, since storing may create
  // it.
  if (!settings.store()->setValue(args.positionals[0], value))
    return failure(spec, "the value was not stored in " + printable(settings.databasePath()));
  return kExitSuccess;
}

int remove(const CommandSpec& spec, const ParsedArgs& args, Settings& settings) {
  const std::string& key = args.positionals[0];
  // The existence test comes first, so deleting from a directory without settings does not ask the
  // store. The lookup then lets an absent key end in a failure instead of a silent success.
  if (!settings.exists() || !settings.store()->value(key))
    return failure(spec, "no value under '" + printable(key) + "'");
  // Passing no value is how the store is told to remove a key.
  if (!settings.store()->setValue(key, std::nullopt))
    return failure(spec, "the key was not removed from " + printable(settings.databasePath()));
  return kExitSuccess;
}

}  // namespace

int runSettings(const std::vector<std::string>& args) {
  const CommandSpec spec = settingsSpec();
  if (args.empty()) return usageError(spec, "missing COMMAND (list, get, set or delete)");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Each call pairs a spec with the function that relies on its positional counts: get and remove
  // read index 0, set reads 0 and 1. Keep the pairs matched when adding a command.
  if (command == "list") return runSubcommand(listSpec(), rest, list);
  if (command == "get") return runSubcommand(getSpec(), rest, get);
  if (command == "set") return runSubcommand(setSpec(), rest, set);
  if (command == "delete") return runSubcommand(deleteSpec(), rest, remove);
  if (command == "-h" || command == "--help") return printHelp(spec);
  return usageError(spec, "unknown command '" + printable(command) + "'");
}

}  // namespace qvtool
