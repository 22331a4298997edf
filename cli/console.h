// The CLI's terminal: output lines, a secret read without echo, and yes/no questions.
//
// readSecret: on a terminal, the prompt goes to stderr and the line is read with echo turned
// off (termios); echo comes back afterwards, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT end
// the process during the read. When standard input is not a terminal, one line is read from it
// without any prompt. The line ending ("\n", "\r\n") is removed; nothing else is trimmed.
// std::nullopt when input ended before any character.
#pragma once

#include <QString>

#include <optional>

namespace merlon::cli {

class Console {
public:
    static void out(const QString &text); // stdout, a line feed added
    static void err(const QString &text); // stderr, a line feed added

    [[nodiscard]] static bool inputIsTerminal();
    [[nodiscard]] static std::optional<QString> readSecret(const QString &prompt);
    // Asks `question` (on stderr, with " (o/N) "); reads one line. Yes for "o", "oui", "y",
    // "yes" in any letter case; anything else, and the end of input, is no.
    [[nodiscard]] static bool confirm(const QString &question);

private:
    static std::optional<QString> readLine();
};

} // namespace merlon::cli
