/*
 * Follows a log line from the logger or console to the fields that reach the journal. Most cases
 * hand the console a lambda in place of the journal's send function, which either records the
 * fields or returns an error. The last case uses the real send function in a forked child that
 * binds its own journal socket, decodes the datagram and reports the fields to the parent line by
 * line. Both routes end in the same multimap, so a field sent twice stays visible.
 */
#include <qvcore/core/QVDebug.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVJournalConsole.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ForkedChild.h"
#include "support/StdoutCapture.h"

namespace {

using Fields = std::multimap<std::string, std::string>;

// An entry as sd_journal_sendv's contract hands it over: "NAME=value" per field.
Fields fieldsOf(const struct iovec* fields, int count) {
  Fields out;
  for (int i = 0; i < count; ++i) {
    // An iovec carries a length and no terminating null, so the string is built from both members.
    std::string text(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
    auto equals = text.find('=');
    // Only the first equals sign separates, so a value may contain more of them. Without one,
    // substr(0, npos) takes the whole text as the name and the value is empty.
    out.emplace(text.substr(0, equals), equals == std::string::npos ? std::string() : text.substr(equals + 1));
  }
  return out;
}

// journald's native protocol: "NAME=value\n", or "NAME\n" + 64-bit little-endian size + value +
// "\n" for a value that holds a newline.
std::optional<Fields> parseNative(const std::string& datagram) {
  Fields out;
  std::size_t at = 0;
  while (at < datagram.size()) {
    auto end = datagram.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string head = datagram.substr(at, end - at);
    auto equals = head.find('=');
    // An equals sign before the newline marks the plain form. Otherwise the whole line is the
    // name, and a binary size follows it.
    if (equals != std::string::npos) {
      out.emplace(head.substr(0, equals), head.substr(equals + 1));
      at = end + 1;
      continue;
    }
    // The size takes the eight bytes after the newline, so the value starts at end + 9. For
    // "MESSAGE\n" at offset 0, end is 7, the size is in bytes 8 to 15 and the value begins at 16.
    if (end + 9 > datagram.size()) return std::nullopt;
    std::uint64_t size = 0;
    // Goes from the most significant byte, stored last, down to the first. The cast to unsigned
    // char keeps bytes of 128 and above from counting as negative: bytes 2, 1, 0... give 1 * 256 +
    // 2 = 258.
    for (int b = 7; b >= 0; --b) size = size * 256 + static_cast<unsigned char>(datagram[end + 1 + b]);
    if (end + 9 + size + 1 > datagram.size()) return std::nullopt;
    out.emplace(head, datagram.substr(end + 9, size));
    at = end + 9 + size + 1;
  }
  return out;
}

// A field name journald accepts: upper-case letters, digits and underscores, not starting with
// an underscore or a digit, at most 64 characters.
bool validFieldName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Returns the value only if the field occurs exactly once. Otherwise it returns a text such as "<0
// values>" or "<2 values>", so the caller's comparison fails and its message shows the count.
std::string only(const Fields& fields, const std::string& name) {
  auto [first, last] = fields.equal_range(name);
  if (first == last || std::next(first) != last) return "<" + std::to_string(fields.count(name)) + " values>";
  return first->second;
}

TEST(JournalConsole, LevelsMapToSyslogPriorities) {
  struct Case {
    std::int32_t level;
    int priority;
  } cases[] = {{0, LOG_DEBUG}, {1, LOG_DEBUG}, {2, LOG_INFO},  {3, LOG_WARNING},
               {4, LOG_ERR},   {5, LOG_ERR},   {6, LOG_ERR},   {1000, LOG_ERR}, {-1, LOG_ERR}};
  // Levels above 4 and the negative one are expected as errors too, so an unknown level is not
  // hidden among the debug lines.
  for (const auto& c : cases) EXPECT_EQ(QVJournalConsole::priorityForLevel(c.level), c.priority) << c.level;
}

TEST(JournalConsole, EachLineIsOneEntryWithTheFieldsAReaderFiltersOn) {
  std::vector<Fields> entries;
  auto console = std::make_shared<QVJournalConsole>("kiosk-app", [&](const struct iovec* fields, int count) {
    entries.push_back(fieldsOf(fields, count));
    return 0;
  });
  EXPECT_EQ(console->identifier(), "kiosk-app");
  QVPlatform::setConsole(console);
  QVDebug::setDebugLevel(0);
  QVLogger::sharedInstance()->logMessage_withLevel("Error configuration is empty : x", 4);
  QVLogger::sharedInstance()->logMessage_withLevel("Saving 3 offline Hits", 1);
  QVLogger::sharedInstance()->logToConsole("two\nlines");
  // The platform must let go of this console before the test ends, because its lambda refers to
  // the local entries vector.
  QVPlatform::setConsole(nullptr);

  ASSERT_EQ(entries.size(), 3u);
  // The logToConsole line was given no level; it is expected as level 2, which maps to priority 6
  // (LOG_INFO). Its newline must stay within one entry.
  struct Expected {
    std::string message, priority, level;
  } expected[] = {{"Error configuration is empty : x", "3", "4"}, {"Saving 3 offline Hits", "7", "1"},
                  {"two\nlines", "6", "2"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Fields& entry = entries[i];
    EXPECT_EQ(only(entry, "MESSAGE"), expected[i].message);
    EXPECT_EQ(only(entry, "PRIORITY"), expected[i].priority);
    EXPECT_EQ(only(entry, "QVCORE_LEVEL"), expected[i].level);
    EXPECT_EQ(only(entry, "SYSLOG_IDENTIFIER"), "kiosk-app");
    for (const auto& [name, value] : entry) EXPECT_TRUE(validFieldName(name)) << name;
  }
}

TEST(JournalConsole, WithoutAJournalTheLineGoesToStandardError) {
  // A negative errno stands for a failed send, which makes the console write the line to standard
  // error, prefixed with its identifier.
  auto console = std::make_shared<QVJournalConsole>("kiosk-app", [](const struct iovec*, int) { return -ENOENT; });
  qvtest::StdoutCapture err(STDERR_FILENO);
  console->writeLine("nobody listens", 4);
  EXPECT_EQ(err.text(), "kiosk-app: nobody listens\n");
}

TEST(JournalConsole, TheDefaultIdentifierIsTheProgramsName) {
  QVJournalConsole console;
  EXPECT_EQ(console.identifier(), program_invocation_short_name);
}

// The real sd_journal_sendv, in a child that sees a journald socket of the test's own at
// /run/systemd/journal/socket (a tmpfs over /run in a private mount namespace).
TEST(JournalConsole, TheRealJournalReceivesTheEntryInItsNativeProtocol) {
  qvtest::ForkedChild child([](qvtest::ForkedChild& channel) {
    // The mounts are made private recursively before the tmpfs goes over /run; with shared
    // propagation the new mount could show up outside this namespace. Without the privilege to do
    // this, the child reports a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      channel.send(std::string("skip: no private mount namespace: ") + std::strerror(errno));
      return 0;
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    // The socket is bound before the console writes, so the datagram waits in its queue and the
    // non-blocking recv below can fetch it without a second thread.
    int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      channel.send("fail: bind");
      return 1;
    }
    QVJournalConsole console("kiosk-app");
    console.writeLine("Hit sent: (null): https://a.example/ with\na newline", 2);
    std::string datagram(1 << 16, '\0');
    ssize_t got = ::recv(server, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got <= 0) {
      channel.send("fail: nothing received");
      return 1;
    }
    datagram.resize(static_cast<std::size_t>(got));
    auto fields = parseNative(datagram);
    if (!fields) {
      channel.send("fail: not the native protocol");
      return 1;
    }
    for (const char* name : {"MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "QVCORE_LEVEL"}) {
      std::string value = only(*fields, name);
      // Newlines in a value become a backslash and an n, so each field is sent as one line. The
      // inserted text holds no newline, so searching on from the same position ends.
      for (auto at = value.find('\n'); at != std::string::npos; at = value.find('\n', at)) value.replace(at, 1, "\\n");
      channel.send(std::string(name) + "=" + value);
    }
    channel.send("end");
    return 0;
  });
  auto first = child.receive();
  ASSERT_TRUE(first);
  // The child cannot skip the parent's test itself, so it sends the reason with a "skip:" prefix
  // and the parent does it.
  if (first->rfind("skip:", 0) == 0) GTEST_SKIP() << *first;
  std::vector<std::string> lines{*first};
  // Ends at "end" or when nothing more arrives. After a failure the "fail:" text is therefore in
  // lines, and the comparison below prints it.
  while (auto line = child.receive()) {
    if (*line == "end") break;
    lines.push_back(*line);
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"MESSAGE=Hit sent: (null): https://a.example/ with\\na newline",
                                             "PRIORITY=6", "SYSLOG_IDENTIFIER=kiosk-app", "QVCORE_LEVEL=2"}));
}

}  // namespace
