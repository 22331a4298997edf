// The one shared logger of the App library. Its only entry is the tunnel service's, at the
// start of every connect; everything else the services and screens report goes to the logging
// categories of log_categories.h, which Release builds keep.
//
// Development builds write each entry as a boxed, pretty-printed record to the console
// (stderr). Release builds (MERLON_RELEASE_BUILD) discard every entry before anything is
// formatted: the message is built lazily and never evaluated there.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace merlon {

enum class LogLevel { Trace, Debug, Info, Warning, Error };

template <bool Enabled> class BasicLogger {
public:
    static constexpr bool enabled = Enabled;

    // `message` is only called when the entry is written.
    template <typename MessageFn> void log(LogLevel level, MessageFn &&message)
    {
        if constexpr (Enabled) {
            const QString record = format(level, QString(message()));
            std::fputs(record.toUtf8().constData(), m_sink ? m_sink : stderr);
            std::fflush(m_sink ? m_sink : stderr);
        }
    }
    void log(LogLevel level, const char *message)
    {
        log(level, [message] { return QString::fromUtf8(message); });
    }

    // Tests point the logger at a file instead of stderr.
    void setSink(std::FILE *sink) { m_sink = sink; }

    static QString format(LogLevel level, const QString &message)
    {
        static const char *names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"};
        const QString head = QStringLiteral("%1 | %2")
                                 .arg(QString::fromLatin1(names[static_cast<int>(level)]),
                                      QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
        QStringList lines = message.split(QLatin1Char('\n'));
        int width = head.size();
        for (const QString &l : lines)
            width = std::max(width, int(l.size()));
        const QString rule = QString(width + 2, QChar(0x2500));
        QString out = QStringLiteral("\u250c") + rule + QStringLiteral("\n");
        out += QStringLiteral("\u2502 ") + head + QStringLiteral("\n");
        out += QStringLiteral("\u251c") + rule + QStringLiteral("\n");
        for (const QString &l : lines)
            out += QStringLiteral("\u2502 ") + l + QStringLiteral("\n");
        out += QStringLiteral("\u2514") + rule + QStringLiteral("\n");
        return out;
    }

private:
    std::FILE *m_sink = nullptr;
};

#ifdef MERLON_RELEASE_BUILD
using Logger = BasicLogger<false>;
#else
using Logger = BasicLogger<true>;
#endif

// The shared logger, created on first use and kept for the life of the process.
inline Logger &logger()
{
    static Logger instance;
    return instance;
}

} // namespace merlon
