/*
 * Turns each line into four journal fields and hands them to a replaceable send function, with
 * standard error as the fallback. Both writeLine overloads meet in the one that takes a level, so
 * a line without one follows the same path.
 */
#include <qvcore/platform/linux/QVJournalConsole.h>

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The result only points into the text, so pass a string that outlives the send, never a
// temporary.
iovec field(const std::string& text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

QVJournalConsole::QVJournalConsole(std::string identifier)
    : QVJournalConsole(std::move(identifier), [](const struct iovec* fields, int count) {
        return sd_journal_sendv(fields, count);
      }) {}

QVJournalConsole::QVJournalConsole(std::string identifier, Send send)
    : identifier_(identifier.empty() ? std::string(program_invocation_short_name) : std::move(identifier)),
      send_(std::move(send)) {}

int QVJournalConsole::priorityForLevel(std::int32_t level) {
  // Unsigned, -1 becomes 4294967295 and falls to the default, LOG_ERR.
  switch (static_cast<std::uint32_t>(level)) {
    case 0:
    case 1:
      return LOG_DEBUG;
    case 2:
      return LOG_INFO;
    case 3:
      return LOG_WARNING;
    default:
      return LOG_ERR;
  }
}

void QVJournalConsole::writeLine(std::string_view line) { writeLine(line, kUnfilteredLineLevel); }

void QVJournalConsole::writeLine(std::string_view line, std::int32_t level) {
  try {
    const std::string message = "MESSAGE=" + std::string(line);
    const std::string priority = "PRIORITY=" + std::to_string(priorityForLevel(level));
    const std::string identifier = "SYSLOG_IDENTIFIER=" + identifier_;
    const std::string qvLevel = "QVCORE_LEVEL=" + std::to_string(level);
    const iovec fields[] = {field(message), field(priority), field(identifier), field(qvLevel)};
    // An empty function counts as a failed send; calling it would throw, and the catch below would
    // lose the line without trying standard error.
    int result = send_ ? send_(fields, 4) : -ENOSYS;
    if (result >= 0) return;
    QVStandardOutput::writeLineTo(STDERR_FILENO, identifier_ + ": " + std::string(line));
  } catch (...) {
    // No memory for the entry, or a relay that threw: the line is lost, the caller carries on.
  }
}
