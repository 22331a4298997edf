/*
 * Talks to the user over the standard streams: text goes out as UTF-8 through stdio, while answers
 * come in through unbuffered read() calls. Questions and secrets share one line reader. During a
 * secret read, file-level variables hold the terminal settings and the earlier signal handlers, so
 * only one such read may run at a time.
 */
#include "console.h"

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace merlon::cli {

namespace {

// The terminal settings to put back if a signal ends the process during a secret read.
struct termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;
const int restoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[4];

// The default action is put back before raising, so the process ends by the signal itself and its
// parent sees that cause. The raised signal stays blocked until this handler returns.
extern "C" void restoreEchoAndRaise(int signal)
{
    if (g_echoOff)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void Console::out(const QString &text) { write(stdout, text); }
void Console::err(const QString &text) { write(stderr, text); }

bool Console::inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<QString> Console::readLine()
{
    QByteArray line;
    bool any = false;
    for (;;) {
        char c = 0;
        // One byte per call, so nothing past the line feed is consumed and the next question can
        // read the next piped line.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // An empty line sets this too: "\n" gives an empty string, while immediate end of input
        // gives std::nullopt.
        any = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (!any)
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

std::optional<QString> Console::readSecret(const QString &prompt)
{
    if (!inputIsTerminal())
        return readLine();

    std::fputs(prompt.toUtf8().constData(), stderr);
    std::fflush(stderr);
    struct termios quiet;
    const bool canHide = ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0;
    if (canHide) {
        struct sigaction action = {};
        action.sa_handler = restoreEchoAndRaise;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 4; ++i)
            ::sigaction(restoredSignals[i], &action, &g_previous[i]);
        quiet = g_savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still shows the line feed of the Enter key, so later output starts on a fresh
        // line.
        quiet.c_lflag |= ECHONL;
        // Raised before echo goes off and lowered only after it is back, so a signal between the
        // steps still restores the terminal.
        g_echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QString> secret = readLine();
    if (canHide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
        for (int i = 0; i < 4; ++i)
            ::sigaction(restoredSignals[i], &g_previous[i], nullptr);
    }
    return secret;
}

bool Console::confirm(const QString &question)
{
    std::fputs((question + QStringLiteral(" (o/N) ")).toUtf8().constData(), stderr);
    std::fflush(stderr);
    const std::optional<QString> answer = readLine();
    if (!answer) {
        std::fputs("\n", stderr);
        return false;
    }
    const QString a = answer->trimmed().toLower();
    return a == QLatin1String("o") || a == QLatin1String("oui") || a == QLatin1String("y")
        || a == QLatin1String("yes");
}

} // namespace merlon::cli
