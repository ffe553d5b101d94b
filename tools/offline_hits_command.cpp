// qvcore offline-hits show FILE: the request records of an offline hits file, in order.
#include <fcntl.h>
#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "offline_hits.h"

namespace qvtool {

// Checks and decodes an offline hits file, then prints its records as a table or as JSON. Control
// runs from runOfflineHits through runShow to readOfflineHitsFile, which gathers the bytes and
// passes them to decodeOfflineHits. Failures travel back as text in `error`, with `unreadable` set
// only when opening or reading failed, and runShow words its message by that flag. The decoder
// tests the archive, then the entry, then its type, so the message names the first thing that is
// wrong.
OfflineHitsFile decodeOfflineHits(const std::string& bytes) {
  OfflineHitsFile file;
  QVKeyedUnarchiver unarchiver(bytes);
  if (!unarchiver.valid()) {
    file.error = "not a keyed archive (a binary property list in the NSKeyedArchiver layout)";
    return file;
  }
  if (!unarchiver.containsValueForKey("offlineHits")) {
    file.error = "a keyed archive without an \"offlineHits\" entry";
    return file;
  }
  // Element by element, as the network manager restores them: a record that does not decode
  // costs only itself.
  std::optional<QVValue> entry = unarchiver.decodeArrayForKey("offlineHits", &file.dropped);
  if (!entry || !entry->is_array()) {
    file.error = "its \"offlineHits\" entry is not an array";
    return file;
  }
  file.records = std::move(*entry);
  return file;
}

OfflineHitsFile readOfflineHitsFile(const std::string& path) {
  OfflineHitsFile file;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, since the file type is
  // only checked afterwards. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    file.error = std::strerror(errno);
    file.unreadable = true;
    return file;
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the one read below even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    file.error = "not a regular file";
    return file;
  }
  // Exactly 256 MiB (268435456 bytes) still passes. The shift by 20 in the message turns the limit
  // back into 256.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxOfflineHitsFileBytes) {
    ::close(fd);
    file.error = "larger than " + std::to_string(kMaxOfflineHitsFileBytes >> 20) + " MiB, not read";
    return file;
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.error = std::strerror(errno);
      file.unreadable = true;
      ::close(fd);
      return file;
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    // The size was taken before reading and the file may have grown since. Checking after each
    // append keeps the excess in memory to one 64 KiB buffer at most.
    if (bytes.size() > kMaxOfflineHitsFileBytes) {
      file.error = "larger than " + std::to_string(kMaxOfflineHitsFileBytes >> 20) + " MiB, not read";
      ::close(fd);
      return file;
    }
  }
  ::close(fd);
  // An empty file arrives here as an empty string and is judged by the decoder like any other
  // content.
  return decodeOfflineHits(bytes);
}

namespace {

// Serves only the help text and the usage errors; runOfflineHits picks the subcommand by comparing
// strings itself.
CommandSpec offlineHitsSpec() {
  CommandSpec spec;
  spec.name = "offline-hits";
  spec.usage = "offline-hits COMMAND [ARGS...]";
  spec.description =
      "Inspects an offline hits file: the hits that the network manager saved when the app went to\n"
      "the background (or after every change of its queue in background mode), kept as\n"
      "<Library>/QVPrivateDocuments/offlineHits until the next start queues them again.";
  spec.subcommands = {{"show FILE", "the request records of FILE, in order"}};
  spec.epilogue = "Run 'qvcore offline-hits show --help' for its options.";
  return spec;
}

CommandSpec showSpec() {
  CommandSpec spec;
  spec.name = "offline-hits show";
  spec.usage = "offline-hits show FILE [--json]";
  spec.description =
      "Prints the request records of an offline hits file, in the order in which they will be\n"
      "queued again: a table of their ID, request type, URL and POST data, or all of each record\n"
      "as JSON. Exits with 1 when FILE is not an offline hits file.";
  spec.arguments = {{"FILE", "the offline hits file, e.g. <Library>/QVPrivateDocuments/offlineHits"}};
  spec.options = {{"--json", "", "print the records as one JSON array"}};
  spec.minPositionals = spec.maxPositionals = 1;
  return spec;
}

// The text of one field for the table: "-" when the record lacks the key, a string as it is,
// anything else as JSON. Strings come back uncut and unescaped, so runShow passes the result
// through printableCut.
std::string cell(const QVValue& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "-";
  const QVValue& value = record[key];
  return value.is_string() ? value.get<std::string>() : dumpJson(value);
}

// The size is that of the whole text and only the preview is cut, so a 200-byte body starts with
// "200 bytes: ". A value that is not a string stands in parentheses to tell it from a body.
std::string postDataCell(const QVValue& record) {
  if (!record.is_object() || !record.contains("POSTData")) return "-";
  const QVValue& value = record["POSTData"];
  if (!value.is_string()) return "(" + dumpJson(value) + ")";
  const std::string& text = value.get<std::string>();
  if (text.empty()) return "0 bytes";
  return std::to_string(text.size()) + " bytes: " + printableCut(text, 48);
}

int runShow(const std::vector<std::string>& args) {
  const CommandSpec spec = showSpec();
  auto parsed = parseArgs(spec, args);
  if (!parsed) return kExitUsage;
  if (parsed->help) return printHelp(spec);
  // The spec sets both the minimum and the maximum of positionals to 1, which is what index 0
  // relies on.
  const std::string& path = parsed->positionals[0];
  OfflineHitsFile file = readOfflineHitsFile(path);
  // Has to come before the next test: `error` is set in both cases, and a file that could not be
  // opened must not be reported as having wrong content.
  if (file.error && file.unreadable) return failure(spec, "cannot read " + printable(path) + ": " + *file.error);
  if (file.error) return failure(spec, printable(path) + " is not an offline hits file: " + *file.error);

  std::string out;
  if (parsed->flag("--json")) {
    out = dumpJson(file.records, 2) + "\n";
  } else {
    std::vector<std::array<std::string, 5>> rows;
    // Counts the records that are shown. Both branches of the loop advance it, so an element that
    // is not a dictionary still takes a number.
    std::size_t index = 0;
    for (const QVValue& record : file.records) {
      if (!record.is_object()) {
        rows.push_back({std::to_string(index++), "-",
                        "(not a request record: " + printableCut(dumpJson(record), 40) + ")", "", ""});
        continue;
      }
      rows.push_back({std::to_string(index++), printableCut(cell(record, "ID"), 12),
                      printableCut(cell(record, "RequestType"), 48), printableCut(cell(record, "url"), 72),
                      postDataCell(record)});
    }
    // Without rows the header is left out too, and only "0 records" is printed.
    if (!rows.empty()) {
      std::array<std::string, 5> header{"#", "ID", "RequestType", "url", "POSTData"};
      std::array<std::size_t, 5> width{};
      for (std::size_t c = 0; c < 5; ++c) width[c] = header[c].size();
      // Widths in characters: every cell is printable() text, so multi-byte sequences are UTF-8.
      auto length = [](const std::string& text) {
        std::size_t n = 0;
        // Counts every byte except UTF-8 continuation bytes (10xxxxxx). For "é", bytes C3 A9, C3
        // counts and A9 does not, which gives 1.
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        return n;
      };
      for (const auto& row : rows)
        for (std::size_t c = 0; c < 5; ++c) width[c] = std::max(width[c], length(row[c]));
      auto line = [&](const std::array<std::string, 5>& row) {
        std::string text;
        for (std::size_t c = 0; c < 5; ++c) {
          text += row[c];
          // The width is at least the length of each cell, so the unsigned subtraction cannot
          // wrap. A 3-character cell in a column of width 11 gets 11 - 3 + 2 = 10 spaces.
          if (c + 1 < 5) text += std::string(width[c] - length(row[c]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
      };
      out += line(header);
      for (const auto& row : rows) out += line(row);
    }
    const std::size_t count = file.records.size();
    out += std::to_string(count) + (count == 1 ? " record" : " records");
    if (file.dropped > 0) out += ", " + std::to_string(file.dropped) + " more that could not be read";
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output must hold nothing but the JSON array, so the count of lost records goes to
  // standard error. The exit status is still success.
  if (file.dropped > 0 && parsed->flag("--json"))
    std::fprintf(stderr, "qvcore offline-hits show: %zu records could not be read and are left out\n", file.dropped);
  return kExitSuccess;
}

}  // namespace

int runOfflineHits(const std::vector<std::string>& args) {
  const CommandSpec spec = offlineHitsSpec();
  if (args.empty()) return usageError(spec, "missing COMMAND (show)");
  // Needs the check for empty arguments above, because begin() + 1 would be past the end of an
  // empty vector.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "show") return runShow(rest);
  if (args[0] == "-h" || args[0] == "--help") return printHelp(spec);
  return usageError(spec, "unknown command '" + printable(args[0]) + "'");
}

}  // namespace qvtool
