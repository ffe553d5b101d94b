#pragma once
// A console that writes the logger's lines to the systemd journal (sd_journal_sendv), each as
// one entry that a journal reader can filter on:
//   MESSAGE=<the line>
//   PRIORITY=<syslog priority of the line's level, see below>
//   SYSLOG_IDENTIFIER=<the identifier given at construction>   (journalctl -t <identifier>)
//   QVCORE_LEVEL=<the line's level as a decimal number>       (journalctl QVCORE_LEVEL=4)
// Levels map to priorities as the logger's filter orders them, read as unsigned 32-bit numbers:
//   0 verbose, 1 debug  -> 7 (LOG_DEBUG)
//   2 information       -> 6 (LOG_INFO)
//   3 warning           -> 4 (LOG_WARNING)
//   4 error and above (5, 6, ..., and negative levels, which the filter reads as very large)
//                       -> 3 (LOG_ERR)
// A line carries no source location, so no CODE_FILE, CODE_LINE or CODE_FUNC field is added
// (journald adds _PID, _COMM, _SYSTEMD_UNIT and its other trusted fields itself).
//
// When the journal does not take an entry (no journald: a container, a system without systemd)
// the line goes to standard error, as "<identifier>: <line>" written whole, so that it is seen
// somewhere; nothing is retried. Safe from any thread; never throws.
//
// Install it with QVPlatform::setConsole(std::make_shared<QVJournalConsole>("myapp")).
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVConsole.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct iovec;

class QV_EXPORT QVJournalConsole : public QVConsole {
 public:
  // Hands one entry's fields to the journal: sd_journal_sendv's contract (each field
  // "NAME=value", not terminated, value may hold any bytes; returns 0 or a negative errno).
  using Send = std::function<int(const struct iovec* fields, int count)>;

  // `identifier`: SYSLOG_IDENTIFIER of every entry; empty means the program's short name.
  explicit QVJournalConsole(std::string identifier = std::string());
  // The same, with the journal replaced by `send` (a test, or a host that relays entries).
  QVJournalConsole(std::string identifier, Send send);

  // A line handed over without a level is written at kUnfilteredLineLevel.
  void writeLine(std::string_view line) override;
  void writeLine(std::string_view line, std::int32_t level) override;

  // The syslog priority (0 to 7) of a line at `level`, as listed above.
  static int priorityForLevel(std::int32_t level);

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  Send send_;
};
